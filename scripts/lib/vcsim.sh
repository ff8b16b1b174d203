# shellcheck shell=bash
# Sourced by scripts/test: two loopback vCenters for the vSphere client's
# tests, our own wendrel-vcsim (testing/vcsim), one answering as a vCenter
# and one as a single ESXi host. The tests share them and read them only, but
# for the snapshots they were told they may remove.
#
# The sourcing script keeps an array cleanup_steps of commands that its EXIT
# trap runs last to first, and $root, the checkout; start_vcsim adds the steps
# that stop both servers.

# Starts one server and sets vcsim_addr to its address once it answers. $1
# is the executable, $2 a file for its output, the rest its flags. (Not run
# in a command substitution: its cleanup step must reach the caller's list.)
vcsim_start_one() {
  local bin=$1 out=$2
  shift 2
  "$bin" "$@" >"$out" 2>&1 &
  local pid=$!
  cleanup_steps+=("kill $pid 2>/dev/null; wait $pid 2>/dev/null")
  vcsim_addr=""
  for _ in $(seq 1 100); do
    vcsim_addr=$(sed -n 's/^WENDREL_TEST_VCSIM=//p' "$out")
    [ -n "$vcsim_addr" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$out" >&2
  return 1
}

# Builds the server into the build tree $1 when needed, starts both, and
# exports WENDREL_TEST_VCSIM and WENDREL_TEST_VCSIM_ESX.
start_vcsim() {
  local build=$1 who=${2:-test}
  "$root/testing/vcsim/build" "$build" >/dev/null
  local dir
  dir=$(mktemp -d /tmp/wendrel-vcsim.XXXXXX)
  cleanup_steps+=("rm -rf '$dir'")
  vcsim_start_one "$build/wendrel-vcsim" "$dir/vpx.log" || return 1
  export WENDREL_TEST_VCSIM=$vcsim_addr
  vcsim_start_one "$build/wendrel-vcsim" "$dir/esx.log" -esx || return 1
  export WENDREL_TEST_VCSIM_ESX=$vcsim_addr
  echo "$who: vCenter on $WENDREL_TEST_VCSIM, ESXi on $WENDREL_TEST_VCSIM_ESX" >&2
}
