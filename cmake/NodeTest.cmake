include(GoogleTest)

# node_test(NAME SOURCES... LIBS...): one GoogleTest executable beside the code it tests.
function(node_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT NODE_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES PROPERTIES LABELS "unit;${T_LABELS}")
endfunction()

# node_library(NAME ALIAS): a library of every .cpp in the calling folder but the
# *_test.cpp files, and one test executable NAME_test of those test files.
function(node_library name alias)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  add_library(${name} ${sources})
  add_library(${alias} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${NODE_INCLUDE_ROOT}> $<INSTALL_INTERFACE:include>)
  set(NODE_LIBRARY_TESTS ${tests} PARENT_SCOPE)
endfunction()
