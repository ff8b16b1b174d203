# The C libraries the subsystems beyond the core use, found through
# pkg-config, each as one imported target named PkgConfig::<NAME>:
#   PkgConfig::CURL        libcurl           HTTP client (webhook, Redfish, vSphere, WinRM)
#   PkgConfig::XML2        libxml-2.0        SOAP and unattend XML
#   PkgConfig::ARCHIVE     libarchive        tar archives (database dumps)
#   PkgConfig::XLSXWRITER  xlsxwriter        inventory workbooks
#   PkgConfig::ARGON2      libargon2         argon2id password hashes
#   PkgConfig::LDAP        ldap + lber       directory sign-in
#   PkgConfig::GSSAPI      krb5-gssapi       GSS names for directory and WinRM
#   PkgConfig::RE2         re2               linear-time regular expressions
#   PkgConfig::JEMALLOC    jemalloc          the long-running executables' allocator
#   PkgConfig::ABSL_FLAT_HASH_MAP absl_flat_hash_map  open-addressing hash maps (the job queue)
# scripts/install-deps installs their -dev packages.
include_guard(GLOBAL)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(XML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(LDAP REQUIRED IMPORTED_TARGET ldap lber)
pkg_check_modules(GSSAPI REQUIRED IMPORTED_TARGET krb5-gssapi)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
pkg_check_modules(ABSL_FLAT_HASH_MAP REQUIRED IMPORTED_TARGET absl_flat_hash_map)

# Links jemalloc into an executable that holds a fleet's records for long:
# glibc's per-thread arenas keep what short-lived copies freed, and the
# centre's memory grew to 3.5 times its VMs' screens under a 5,000-host
# fleet (jemalloc: under 2 times). Sanitizer builds keep their own allocator.
function(wendrel_use_jemalloc target)
  if(NOT WENDREL_SANITIZE AND NOT WENDREL_FUZZ)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/jemalloc_conf.cpp)
    target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
  endif()
endfunction()
