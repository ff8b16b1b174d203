# cmake -DWEB=<web/> -DDIST=<out> -DSTAMP=<file> -P web_build.cmake
# Runs `npm run build` of the web UI into DIST, then touches STAMP.
if(NOT EXISTS "${WEB}/node_modules/.package-lock.json")
  message(FATAL_ERROR "web UI: ${WEB}/node_modules is missing: run scripts/build first (npm ci)")
endif()
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "web UI: npm not found: run scripts/install-deps")
endif()
set(ENV{WENDREL_DIST} "${DIST}")
execute_process(COMMAND "${NPM}" run --silent build WORKING_DIRECTORY "${WEB}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "web UI: npm run build failed (${rc})")
endif()
file(TOUCH "${STAMP}")
