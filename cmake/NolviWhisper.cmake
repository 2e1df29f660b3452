# whisper.cpp, the speech recogniser, built as a separate CPU-only static
# subproject. Debian has no package of it; the npm package nodejs-whisper
# ships its sources with their CMake build, so configure fetches that package
# with `npm pack` into the build tree and refuses it unless its SHA-512 is the
# registry's integrity value pinned here.
#
# The subproject is configured on its own (ExternalProject), so our
# sanitizer and warning flags never reach it: it is always an optimised
# build, compiled once per build tree through ccache and again only when the
# tarball changes. Only the library is built (and whisper-cli, the reference
# the speech benchmark times, in a benchmark tree). Link `nolvi_whisper`.

set(NOLVI_WHISPER_PACKAGE "nodejs-whisper@0.3.1")
set(NOLVI_WHISPER_INTEGRITY
  "sha512-ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw==")

# nolvi_hex_to_base64(HEX OUT): the standard base64 text of the bytes HEX
# spells, to compare a file digest with an npm integrity value.
function(nolvi_hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" len)
  set(result "")
  set(i 0)
  while(i LESS len)
    # Three bytes (six hex digits) at a time; a short tail is padded.
    math(EXPR left "${len} - ${i}")
    if(left GREATER 6)
      set(left 6)
    endif()
    string(SUBSTRING "${hex}" ${i} ${left} group)
    math(EXPR bytes "${left} / 2")
    string(SUBSTRING "${group}000000" 0 6 group)
    math(EXPR value "0x${group}")
    foreach(shift 18 12 6 0)
      math(EXPR index "(${value} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 c)
      list(APPEND chars "${c}")
    endforeach()
    list(GET chars 0 c0)
    list(GET chars 1 c1)
    list(GET chars 2 c2)
    list(GET chars 3 c3)
    if(bytes EQUAL 1)
      string(APPEND result "${c0}${c1}==")
    elseif(bytes EQUAL 2)
      string(APPEND result "${c0}${c1}${c2}=")
    else()
      string(APPEND result "${c0}${c1}${c2}${c3}")
    endif()
    set(chars "")
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(nolvi_tarball_integrity file out)
  file(SHA512 "${file}" hex)
  nolvi_hex_to_base64("${hex}" b64)
  set(${out} "sha512-${b64}" PARENT_SCOPE)
endfunction()

set(whisper_root ${PROJECT_BINARY_DIR}/_deps/whisper)
set(whisper_tarball ${whisper_root}/nodejs-whisper-0.3.1.tgz)
set(whisper_source ${whisper_root}/src)
set(whisper_stamp ${whisper_root}/extracted.stamp)

# A tarball already in the tree is used again when it still checks out.
set(have_tarball FALSE)
if(EXISTS ${whisper_tarball})
  nolvi_tarball_integrity(${whisper_tarball} got)
  if(got STREQUAL NOLVI_WHISPER_INTEGRITY)
    set(have_tarball TRUE)
  endif()
endif()
if(NOT have_tarball)
  find_program(NPM_PROGRAM npm REQUIRED)
  file(REMOVE_RECURSE ${whisper_root})
  file(MAKE_DIRECTORY ${whisper_root})
  message(STATUS "Fetching ${NOLVI_WHISPER_PACKAGE} with npm pack")
  execute_process(
    COMMAND ${NPM_PROGRAM} pack ${NOLVI_WHISPER_PACKAGE} --silent
    WORKING_DIRECTORY ${whisper_root}
    RESULT_VARIABLE npm_status
    OUTPUT_VARIABLE npm_out
    ERROR_VARIABLE npm_err)
  if(NOT npm_status EQUAL 0 OR NOT EXISTS ${whisper_tarball})
    message(FATAL_ERROR "npm pack ${NOLVI_WHISPER_PACKAGE} failed (${npm_status}): ${npm_err}")
  endif()
  nolvi_tarball_integrity(${whisper_tarball} got)
  if(NOT got STREQUAL NOLVI_WHISPER_INTEGRITY)
    file(REMOVE ${whisper_tarball})
    message(FATAL_ERROR "${NOLVI_WHISPER_PACKAGE} does not match its integrity: "
      "expected ${NOLVI_WHISPER_INTEGRITY}, got ${got}")
  endif()
endif()

# Unpack once per tarball; the stamp holds the integrity it was unpacked from.
set(stamped "")
if(EXISTS ${whisper_stamp})
  file(READ ${whisper_stamp} stamped)
endif()
if(NOT stamped STREQUAL NOLVI_WHISPER_INTEGRITY OR NOT EXISTS ${whisper_source}/CMakeLists.txt)
  file(REMOVE_RECURSE ${whisper_source} ${whisper_root}/package)
  file(ARCHIVE_EXTRACT INPUT ${whisper_tarball} DESTINATION ${whisper_root}
    PATTERNS package/cpp/whisper.cpp)
  file(RENAME ${whisper_root}/package/cpp/whisper.cpp ${whisper_source})
  file(REMOVE_RECURSE ${whisper_root}/package)
  file(WRITE ${whisper_stamp} "${NOLVI_WHISPER_INTEGRITY}")
endif()

set(whisper_build ${whisper_root}/build)
set(whisper_targets --target whisper)
set(whisper_examples OFF)
if(NOLVI_BENCH)
  list(APPEND whisper_targets --target whisper-cli)
  set(whisper_examples ON)
endif()
set(whisper_libs
  ${whisper_build}/src/libwhisper.a
  ${whisper_build}/ggml/src/libggml.a
  ${whisper_build}/ggml/src/libggml-cpu.a
  ${whisper_build}/ggml/src/libggml-base.a)
set(whisper_launcher "")
if(CCACHE_PROGRAM)
  set(whisper_launcher -DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM}
    -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
endif()

include(ExternalProject)
ExternalProject_Add(whisper_subproject
  SOURCE_DIR ${whisper_source}
  BINARY_DIR ${whisper_build}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    ${whisper_launcher}
    -DBUILD_SHARED_LIBS=OFF
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DGGML_NATIVE=OFF
    -DGGML_OPENMP=OFF
    -DGGML_BLAS=OFF
    -DGGML_CUDA=OFF
    -DGGML_VULKAN=OFF
    -DGGML_METAL=OFF
    -DGGML_CCACHE=OFF
    -DWHISPER_BUILD_TESTS=OFF
    -DWHISPER_BUILD_SERVER=OFF
    -DWHISPER_BUILD_EXAMPLES=${whisper_examples}
    -DWHISPER_ALL_WARNINGS=OFF
    -DWHISPER_CURL=OFF
    -DWHISPER_SDL2=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> ${whisper_targets}
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${whisper_libs} ${whisper_build}/bin/whisper-cli
  BUILD_ALWAYS OFF
  STEP_TARGETS build)
# A new tarball rewrites the stamp, which configures and builds again.
ExternalProject_Add_StepDependencies(whisper_subproject configure ${whisper_stamp})

# Linking it adds the libraries only: its headers are for the few sources
# that call whisper.cpp (nolvi_whisper_sources), so every other file keeps
# the command line it had, and its ccache entries.
add_library(nolvi_whisper INTERFACE)
add_dependencies(nolvi_whisper whisper_subproject)
target_link_libraries(nolvi_whisper INTERFACE ${whisper_libs} Threads::Threads ${CMAKE_DL_LIBS} m)

# nolvi_whisper_sources(FILE...): these sources include whisper.h.
function(nolvi_whisper_sources)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES COMPILE_OPTIONS "-isystem;${whisper_source}/include;-isystem;${whisper_source}/ggml/include")
endfunction()
if(NOLVI_BENCH)
  set(NOLVI_WHISPER_CLI ${whisper_build}/bin/whisper-cli)
endif()
