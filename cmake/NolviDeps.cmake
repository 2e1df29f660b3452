# Third-party libraries, all from Debian's packages (scripts/bootstrap).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
# The relay's front (Asio and Beast, header-only); cpp-httplib is what tests
# and benchmarks speak to it with.
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
# Microphone capture and the encoding of recordings.
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
# The desktop's credential store (the Secret Service). Not an imported
# target: its compile flags (glib's headers) belong to the one source that
# talks to it, not to every source of the client.
pkg_check_modules(SECRET REQUIRED libsecret-1)
find_path(CMARK_GFM_INCLUDE_DIR cmark-gfm.h REQUIRED)
find_library(CMARK_GFM_LIBRARY cmark-gfm REQUIRED)
find_library(CMARK_GFM_EXT_LIBRARY cmark-gfm-extensions REQUIRED)
add_library(cmark_gfm INTERFACE)
target_include_directories(cmark_gfm INTERFACE ${CMARK_GFM_INCLUDE_DIR})
target_link_libraries(cmark_gfm INTERFACE ${CMARK_GFM_EXT_LIBRARY} ${CMARK_GFM_LIBRARY})
find_path(HH_DATE_INCLUDE_DIR date/date.h REQUIRED)
add_library(hh_date INTERFACE)
target_include_directories(hh_date INTERFACE ${HH_DATE_INCLUDE_DIR})
# The nolvi program's memory allocator. A sync round of a large vault builds and
# drops millions of small blocks (merge documents, decoded frames, rows), and
# glibc's malloc spent about a third of the sync thread on its own free lists
# and their consolidation; mimalloc does the same work in far less time and
# holds less memory after it. Linked into the nolvi executable only
# (nolvi_program_allocator), ahead of the C library, so that it serves every
# malloc of the process; the relay spent no less time with it. The sanitizer
# build keeps the sanitizers' own allocator, and a machine without the
# package builds with glibc's.
add_library(nolvi_program_allocator INTERFACE)
if(NOT NOLVI_SANITIZE)
  find_package(mimalloc 2.0 CONFIG QUIET)
  if(mimalloc_FOUND)
    target_link_libraries(nolvi_program_allocator INTERFACE mimalloc)
    message(STATUS "nolvi allocates with mimalloc ${mimalloc_VERSION}")
  else()
    message(STATUS "mimalloc not found: nolvi allocates with glibc's malloc")
  endif()
endif()
