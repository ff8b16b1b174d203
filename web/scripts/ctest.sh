#!/usr/bin/env bash
# CTest's entry to the front end's tests: `ctest.sh unit` runs Vitest,
# `ctest.sh e2e` the browser tests against $WENDREL_CENTRE, and `ctest.sh
# console` those of the console page, which also need fake-guacd and ws-probe. Without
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
  e2e)
    files=()
    for f in e2e/*.test.mjs; do
      [ "$f" = e2e/console-page.test.mjs ] || files+=("$f")
    done
    exec node --test --test-concurrency=1 "${files[@]}"
    ;;
  console) exec node --test --test-concurrency=1 e2e/console-page.test.mjs ;;
  *)
    echo "usage: ctest.sh unit|e2e|console" >&2
    exit 2
    ;;
esac
