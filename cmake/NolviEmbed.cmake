# nolvi_embed_files(OUTPUT header NAMESPACE ns FILES Name path ...): writes,
# at configure time, a header under the build tree's "generated" folder that
# holds each file's exact bytes as `inline constexpr std::string_view Name`
# in namespace `ns`. Each file is a configure dependency, so editing one
# regenerates the header on the next build.
function(nolvi_embed_files)
  cmake_parse_arguments(ARG "" "OUTPUT;NAMESPACE" "FILES" ${ARGN})
  set(body "#pragma once\n// Generated from the source tree by nolvi_embed_files; do not edit.\n\n")
  string(APPEND body "#include <string_view>\n\nnamespace ${ARG_NAMESPACE} {\n\n")
  list(LENGTH ARG_FILES n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARG_FILES ${i} name)
    list(GET ARG_FILES ${j} path)
    file(READ ${path} hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    string(APPEND body "inline constexpr std::string_view ${name}(\"${escaped}\", ${size});\n")
    set_property(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  endforeach()
  string(APPEND body "\n}  // namespace ${ARG_NAMESPACE}\n")
  set(out ${PROJECT_BINARY_DIR}/generated/${ARG_OUTPUT})
  # Rewritten only when it changes, so an unrelated reconfigure rebuilds nothing.
  if(EXISTS ${out})
    file(READ ${out} old)
    if(old STREQUAL body)
      return()
    endif()
  endif()
  file(WRITE ${out} "${body}")
endfunction()
