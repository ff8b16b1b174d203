# ccache and mold when the machine has them; warnings and sanitizers.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

if(WENDREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Line tables only: sanitizer reports still name file and line, and the
  # build tree stays small enough for machines with little disk to spare.
  add_compile_options(-g1)
endif()

if(WENDREL_FUZZ)
  # libFuzzer's coverage hooks and both sanitizers in every library; the fuzz
  # targets link libFuzzer itself (fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # libstdc++ 12 offers <expected> only when __cpp_concepts says 202002,
  # which clang 16 implements without announcing it.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
  # <backtrace.h>, for Boost.Stacktrace, ships in g++'s own header folder:
  # clang looks there last, after its own headers.
  execute_process(COMMAND gcc -print-file-name=include OUTPUT_VARIABLE _gcc_include
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  add_compile_options(-idirafter ${_gcc_include})
endif()

# Our own code builds warning-free; generated code does not get these flags.
set(WENDREL_WARNINGS -Wall -Wextra -Werror -Wno-maybe-uninitialized
    -Wno-missing-field-initializers)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(REMOVE_ITEM WENDREL_WARNINGS -Wno-maybe-uninitialized)  # a g++ warning only
endif()
# The fuzz build is clang's, whose warnings differ from g++'s: they show
# there but the g++ build alone decides.
if(WENDREL_FUZZ)
  list(APPEND WENDREL_WARNINGS -Wno-error)
endif()

# A few translation units (Beast, gRPC, typed test suites) need up to 2 GiB
# each: bound parallel compiles by memory so a many-core box with little
# memory does not kill compilers midway.
cmake_host_system_information(RESULT _mem_mib QUERY TOTAL_PHYSICAL_MEMORY)
cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR _jobs "${_mem_mib} / 2048")
if(_jobs LESS 1)
  set(_jobs 1)
endif()
if(_jobs GREATER _cores)
  set(_jobs ${_cores})
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS compile=${_jobs})
set(CMAKE_JOB_POOL_COMPILE compile)
