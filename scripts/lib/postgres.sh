# shellcheck shell=bash
# Sourced by scripts/test and scripts/bench: a throwaway PostgreSQL 15 on
# loopback, as the postgres user, with its data under a temporary folder.
#
# The sourcing script keeps an array cleanup_steps of commands that its EXIT
# trap runs last to first; start_postgres adds the steps that stop the server
# and remove its folder.

# A port nobody listens on, from the upper range.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Runs a command as the given service user (root may not run PostgreSQL).
as_user() {
  local user=$1
  shift
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$user" -- "$@"
  else
    "$@"
  fi
}

# Starts the server and exports WENDREL_TEST_PG, the URL of its postgres
# database. $1 names the caller in the line that reports the port.
start_postgres() {
  local who=${1:-test}
  local bin=/usr/lib/postgresql/15/bin owner=postgres
  [ "$(id -u)" -eq 0 ] || owner=$(id -un)
  local dir
  dir=$(mktemp -d /tmp/wendrel-pg.XXXXXX)
  chown "$owner" "$dir"
  chmod 700 "$dir"
  cleanup_steps+=("rm -rf '$dir'")
  local port
  as_user "$owner" "$bin/initdb" -D "$dir/data" -A trust -U postgres --no-sync >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2
    return 1
  }
  # Another process may take the chosen port before the server binds it: a
  # start that fails then is retried on another port.
  local try started=0
  for try in 1 2 3 4 5; do
    port=$(free_port)
    if as_user "$owner" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c max_connections=200" >/dev/null; then
      started=1
      break
    fi
  done
  if [ "$started" -ne 1 ]; then
    cat "$dir/server.log" >&2
    return 1
  fi
  cleanup_steps+=("as_user '$owner' '$bin/pg_ctl' -D '$dir/data' -m immediate -w stop >/dev/null 2>&1")
  export WENDREL_TEST_PG="postgres://postgres@127.0.0.1:$port/postgres?sslmode=disable"
  echo "$who: PostgreSQL 15 on 127.0.0.1:$port" >&2
}
