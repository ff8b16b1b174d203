# The browser console: web/ built by npm into <build>/dist, then embedded as
# the table wendrel_webdist (paths "dist/..."), which only the centre's
# executable links. The REST tests serve a fixture tree of their own.
#
# Nothing is downloaded here: web/node_modules comes from `npm ci`, which
# scripts/build and scripts/test run. Each build folder has its own dist/,
# so a release and a sanitizer build never share one.
option(WENDREL_WEB "Build the web UI (npm) and embed it into wendrel-centre; OFF embeds nothing" ON)

set(WENDREL_WEB_DIR ${PROJECT_SOURCE_DIR}/web)

if(WENDREL_WEB)
  set(dist_stamp ${PROJECT_BINARY_DIR}/dist.stamp)
  file(GLOB_RECURSE web_inputs CONFIGURE_DEPENDS
       ${WENDREL_WEB_DIR}/src/* ${WENDREL_WEB_DIR}/public/* ${WENDREL_WEB_DIR}/plugins/*
       ${WENDREL_WEB_DIR}/scripts/*)
  list(APPEND web_inputs ${WENDREL_WEB_DIR}/index.html ${WENDREL_WEB_DIR}/package.json
       ${WENDREL_WEB_DIR}/package-lock.json ${WENDREL_WEB_DIR}/vite.config.mjs
       ${WENDREL_WEB_DIR}/tsconfig.json)
  # node_modules is checked when the tree is built, not here: scripts/fuzz
  # configures the whole project and builds only its own targets.
  add_custom_command(
    OUTPUT ${dist_stamp}
    COMMAND ${CMAKE_COMMAND} -DWEB=${WENDREL_WEB_DIR} -DDIST=${PROJECT_BINARY_DIR}/dist
            -DSTAMP=${dist_stamp} -P ${PROJECT_SOURCE_DIR}/cmake/web_build.cmake
    DEPENDS ${web_inputs} ${PROJECT_SOURCE_DIR}/cmake/web_build.cmake
    COMMENT "Building the web UI into ${PROJECT_BINARY_DIR}/dist"
    VERBATIM)
  wendrel_embed(TARGET wendrel_webdist ROOT ${PROJECT_BINARY_DIR} SCAN dist DEPENDS ${dist_stamp})

  # The front end's own tests: Vitest, and the browser run against the
  # built centre. Both skip (77) without node_modules or Chromium, except
  # under CI=true, where they fail.
  set(web_test_env "WENDREL_CENTRE=$<TARGET_FILE:wendrel-centre>"
      "WENDREL_AGENTSIM=$<TARGET_FILE:wendrel-agentsim>"
      "WENDREL_SCREENSHOTS=${PROJECT_BINARY_DIR}/screenshots")
  add_test(NAME WebUnit COMMAND ${WENDREL_WEB_DIR}/scripts/ctest.sh unit)
  add_test(NAME WebE2E COMMAND ${WENDREL_WEB_DIR}/scripts/ctest.sh e2e)
  set_tests_properties(WebUnit PROPERTIES SKIP_RETURN_CODE 77 ENVIRONMENT "${web_test_env}"
                                          LABELS web)
  set_tests_properties(WebE2E PROPERTIES SKIP_RETURN_CODE 77 ENVIRONMENT "${web_test_env}"
                                         LABELS browser RUN_SERIAL TRUE TIMEOUT 600)
else()
  # C++-only work: an empty table. The centre then refuses to serve REST.
  set(no_web ${CMAKE_CURRENT_BINARY_DIR}/no-web)
  file(MAKE_DIRECTORY ${no_web})
  wendrel_embed(TARGET wendrel_webdist ROOT ${no_web})
endif()
