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
endif()

# Our own code builds warning-free; generated code does not get these flags.
set(WENDREL_WARNINGS -Wall -Wextra -Werror -Wno-maybe-uninitialized
    -Wno-missing-field-initializers)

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
