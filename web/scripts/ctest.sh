#!/usr/bin/env bash
# CTest's entry to the front end's tests: `ctest.sh unit` runs Vitest,
# `ctest.sh e2e` the browser tests against $WENDREL_CENTRE. Without
# node_modules or Chromium they skip (77), except under CI=true, where a
# missing piece fails the run.
set -euo pipefail
web=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
missing=""
[ -f "$web/node_modules/.package-lock.json" ] || missing="web/node_modules (run scripts/build)"
[ -x "${CHROMIUM:-/usr/bin/chromium}" ] || missing="${missing:+$missing, }Chromium (run scripts/install-deps)"
if [ -n "$missing" ]; then
  if [ "${CI:-}" = true ]; then
    echo "missing: $missing" >&2
    exit 1
  fi
  echo "skipped, missing: $missing"
  exit 77
fi
cd "$web"
case "${1:-}" in
  unit) exec node_modules/.bin/vitest run ;;
  e2e) exec node --test --test-concurrency=1 e2e/*.test.mjs ;;
  *)
    echo "usage: ctest.sh unit|e2e" >&2
    exit 2
    ;;
esac
