# shellcheck shell=bash
# Sourced by scripts/test: a throwaway OpenLDAP server on loopback for the
# directory sign-in tests (testing/ldap/slapd-up), in a fresh folder.
#
#   WENDREL_TEST_LDAP  the server's folder: ldap.url, ldaps.url, ca.pem
#
# The sourcing script keeps an array cleanup_steps of commands that its EXIT
# trap runs last to first; start_slapd adds the steps that stop the server and
# remove its folder.

start_slapd() {
  local who=${1:-test}
  local dir
  dir=$(mktemp -d /tmp/wendrel-ldap.XXXXXX)
  cleanup_steps+=("rm -rf '$dir'")
  "$root/testing/ldap/slapd-up" "$dir" || return 1
  cleanup_steps+=("'$root/testing/ldap/slapd-down' '$dir'")
  export WENDREL_TEST_LDAP="$dir"
  echo "$who: slapd on $(cat "$dir/ldap.url") and $(cat "$dir/ldaps.url")" >&2
}
