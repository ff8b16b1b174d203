# shellcheck shell=bash
# Sourced by scripts/test after scripts/lib/postgres.sh (for free_port): three
# SMTP receivers on loopback for the alarm e-mail tests, with a throwaway CA
# and relay certificate, each writing the messages it accepts into one spool.
#
#   WENDREL_TEST_SMTP         127.0.0.1:port, no STARTTLS, no AUTH
#   WENDREL_TEST_SMTP_TLS     127.0.0.1:port, STARTTLS required, then AUTH PLAIN
#                             required with WENDREL_TEST_SMTP_USER/_PASSWORD;
#                             it refuses the recipient refused@example.test
#   WENDREL_TEST_SMTP_REMOTE  127.0.0.2:port, AUTH offered without STARTTLS
#   WENDREL_TEST_SMTP_CA      the CA file that signed the relay certificate
#   WENDREL_TEST_SMTP_SPOOL   the folder of accepted messages and AUTH logs
#
# Each receiver is stopped by its PID through cleanup_steps.

start_smtp() {
  local who=${1:-test}
  local dir
  dir=$(mktemp -d /tmp/wendrel-smtp.XXXXXX)
  cleanup_steps+=("rm -rf '$dir'")
  mkdir "$dir/spool"

  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=Wendrel test CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" >/dev/null 2>&1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=localhost" -keyout "$dir/relay.key" -out "$dir/relay.csr" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$dir/san.ext"
  openssl x509 -req -in "$dir/relay.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/san.ext" -out "$dir/relay.pem" >/dev/null 2>&1

  local user=alarm-relay password
  password=$(openssl rand -hex 12)
  local plain tls remote
  local spool="$dir/spool"
  _smtp_run plain 127.0.0.1 --spool "$spool" --name plain || return 1
  plain=$_smtp_port
  _smtp_run tls 127.0.0.1 --spool "$spool" --name tls \
    --cert "$dir/relay.pem" --key "$dir/relay.key" --user "$user" --password "$password" \
    --refuse refused@example.test || return 1
  tls=$_smtp_port
  _smtp_run remote 127.0.0.2 --spool "$spool" --name remote \
    --user "$user" --password "$password" --auth-without-tls || return 1
  remote=$_smtp_port

  export WENDREL_TEST_SMTP="127.0.0.1:$plain"
  export WENDREL_TEST_SMTP_TLS="127.0.0.1:$tls"
  export WENDREL_TEST_SMTP_REMOTE="127.0.0.2:$remote"
  export WENDREL_TEST_SMTP_USER="$user" WENDREL_TEST_SMTP_PASSWORD="$password"
  export WENDREL_TEST_SMTP_CA="$dir/ca.pem" WENDREL_TEST_SMTP_SPOOL="$spool"
  echo "$who: SMTP receivers on $WENDREL_TEST_SMTP, $WENDREL_TEST_SMTP_TLS (STARTTLS) and $WENDREL_TEST_SMTP_REMOTE" >&2
}

# Starts one receiver on host in the background and waits until it listens;
# sets _smtp_port. A port taken between choosing and binding costs one more
# try on another.
_smtp_run() {
  local name=$1 host=$2
  shift 2
  local spool= args=("$@") i attempt
  for ((i = 0; i < ${#args[@]}; i++)); do
    [ "${args[i]}" = --spool ] && spool=${args[i + 1]}
  done
  for attempt in 1 2 3 4 5; do
    _smtp_port=$(free_port)
    /usr/bin/python3 "$root/testing/smtp_receiver.py" --host "$host" --port "$_smtp_port" "$@" \
      >"$spool/../$name.log" 2>&1 &
    local pid=$!
    cleanup_steps+=("kill $pid 2>/dev/null; wait $pid 2>/dev/null")
    for _ in $(seq 1 100); do
      [ -f "$spool/$name.ready" ] && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
  done
  echo "smtp receiver $name did not start:" >&2
  cat "$spool/../$name.log" >&2
  return 1
}
