# wendrel_embed(TARGET <name> ROOT <dir> [FILES <path>...]
#               [SCAN <folder>... DEPENDS <file>...])
#
# Builds the files under ROOT into a static library <name>: an assembler file
# pulls each in with .incbin, and a C++ table lists them by path relative to
# ROOT with their size and SHA-256 (base/embedded.h). Code linking <name>
# includes "<folder>/embedded/<name>.h" (<folder> being the calling folder
# relative to the top) and calls wendrel::embedded::<name>().
#
# Without FILES every regular file under ROOT is embedded, the tree being
# listed again at each build, so added and removed files are seen. <name>
# must be a C identifier. ROOT is taken relative to the calling folder.
#
# SCAN is for a tree another build step writes, whose names are known only
# once it has run: every file under ROOT/<folder> is listed when the table
# is generated, as "<folder>/..." paths. DEPENDS names what that step
# leaves behind (a stamp file), so that the table and the assembled bytes
# follow each new run.
include_guard(GLOBAL)
enable_language(ASM)

function(wendrel_embed)
  cmake_parse_arguments(E "" "TARGET;ROOT" "FILES;SCAN;DEPENDS" ${ARGN})
  if(NOT E_TARGET MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "wendrel_embed: TARGET \"${E_TARGET}\" is not a C identifier")
  endif()
  if(NOT E_ROOT)
    message(FATAL_ERROR "wendrel_embed(${E_TARGET}): ROOT is missing")
  endif()
  get_filename_component(root "${E_ROOT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(scan_args)
  foreach(sub IN LISTS E_SCAN)
    list(APPEND scan_args --scan "${sub}")
  endforeach()
  if(E_FILES OR E_SCAN)
    set(files ${E_FILES})
  else()
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" CONFIGURE_DEPENDS
         "${root}/*")
  endif()
  set(inputs ${E_DEPENDS})
  foreach(f IN LISTS files)
    list(APPEND inputs "${root}/${f}")
  endforeach()

  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded")
  set(generated "${out}/${E_TARGET}.s" "${out}/${E_TARGET}.cpp" "${out}/${E_TARGET}.h")
  add_custom_command(
    OUTPUT ${generated}
    COMMAND embedgen --name "${E_TARGET}" --root "${root}" --out "${out}" ${scan_args} -- ${files}
    DEPENDS embedgen ${inputs}
    COMMENT "Embedding ${E_ROOT} as ${E_TARGET}"
    VERBATIM)
  add_library(${E_TARGET} STATIC "${out}/${E_TARGET}.s" "${out}/${E_TARGET}.cpp")
  # The assembler reads the embedded files itself: a changed file must
  # rebuild the object even where the generated text stays the same.
  set_source_files_properties("${out}/${E_TARGET}.s" PROPERTIES OBJECT_DEPENDS "${inputs}")
  if(CMAKE_ASM_COMPILER_ID MATCHES "Clang")
    # clang writes no dependency file for plain assembler and says so.
    set_source_files_properties("${out}/${E_TARGET}.s" PROPERTIES
                                COMPILE_OPTIONS -Wno-unused-command-line-argument)
  endif()
  target_include_directories(${E_TARGET} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${E_TARGET} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${WENDREL_WARNINGS}>)
  target_link_libraries(${E_TARGET} PUBLIC wendrel_base)
endfunction()
