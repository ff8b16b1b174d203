# Sourced by scripts/build and scripts/test: installs web/node_modules from
# the committed lock when it is missing or older than the lock. This is the
# build's only network step; no package needs its install script.
web_deps() {
  local web="$root/web"
  local marker="$web/node_modules/.package-lock.json"
  if [ ! -f "$marker" ] || [ "$web/package-lock.json" -nt "$marker" ]; then
    echo "web: npm ci" >&2
    (cd "$web" && npm ci --no-audit --no-fund --ignore-scripts >&2)
  fi
}
