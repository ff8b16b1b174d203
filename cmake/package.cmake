# wendrel_package(<name> [SUBDIRS dirs...] [DEPS libs...] [TEST_DEPS libs...])
#
# One library per folder: every .cpp of the folder but the *_test.cpp files
# goes into wendrel_<name>; the *_test.cpp files become one test binary,
# <folder>_test, whose cases register with CTest as Suite.Case. A main.cpp is
# left to the folder's own executable. SUBDIRS
# folders join the same library and test binary.
function(wendrel_package name)
  cmake_parse_arguments(P "" "" "SUBDIRS;DEPS;TEST_DEPS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(d IN LISTS P_SUBDIRS)
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
  endforeach()
  file(GLOB all_sources CONFIGURE_DEPENDS ${globs})
  set(sources)
  set(tests)
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "/main\\.cpp$")
      # An executable's entry; its folder's CMakeLists builds it.
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()

  set(lib wendrel_${name})
  if(sources)
    add_library(${lib} STATIC ${sources})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_compile_options(${lib} PRIVATE ${WENDREL_WARNINGS})
    target_link_libraries(${lib} PUBLIC ${P_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${lib} INTERFACE ${P_DEPS})
  endif()

  if(tests)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" testname "${rel}_test")
    add_executable(${testname} ${tests})
    target_compile_options(${testname} PRIVATE ${WENDREL_WARNINGS})
    target_link_libraries(${testname} PRIVATE ${lib} ${P_TEST_DEPS} GTest::gmock_main)
    gtest_discover_tests(${testname} DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "WENDREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
