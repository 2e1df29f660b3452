# nolvi_library(NAME folder-name DEPS ...): a static library of every .cpp
# under the calling folder (except a main.cpp at its top), with the
# repository root on the include path so headers are included by their path
# ("markdown/page.hpp").
function(nolvi_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ex}")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The tree's own folders, for the tests and benchmarks that name them.
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_dirs.hpp.in
  ${PROJECT_BINARY_DIR}/generated/build_dirs.hpp @ONLY)

# nolvi_tests(NAME DEPS ...): one test executable from every .cpp under the
# calling folder, registered with CTest as shards of about 20 tests each. A
# sanitizer build of a large executable costs about a second just to start, so
# one process per test would spend most of the suite starting processes; a
# shard runs its share of the tests in one process (GoogleTest's own sharding,
# which places every test in exactly one shard whatever the count). The count
# of TEST lines only sizes the shards: a test added without reconfiguring
# still runs. To run one test, call the executable with --gtest_filter.
function(nolvi_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)

  set(count 0)
  foreach(src IN LISTS sources)
    file(STRINGS ${src} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
    list(LENGTH lines n)
    math(EXPR count "${count} + ${n}")
  endforeach()
  math(EXPR shards "(${count} + 19) / 20")
  if(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    math(EXPR shown "${i} + 1")
    set(test ${name}.${shown}-of-${shards})
    add_test(NAME ${test} COMMAND ${name})
    set_tests_properties(${test} PROPERTIES
      TIMEOUT 600
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()
