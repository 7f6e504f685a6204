include(GoogleTest)

# node_test(NAME SOURCES src... [LIBS lib...] [LABELS label...] [TIMEOUT seconds]
#           [RUNS target...] [COMMAND arg...])
# node_test(NAME SCRIPT file [LABELS label...] [TIMEOUT seconds] [COMMAND arg...])
#
# The one way to declare a test program. NAME is built from SOURCES (relative to the
# calling folder) into <build>/tests/NAME, as the target node_NAME (every target of
# the node's is node_*, so that none clashes with a parent project's), linked with
# LIBS and the test support library (tests/support). Every test of the program carries LABELS, which is how scripts
# select tests (`ctest -L threads`, `ctest -LE slow`); the labels in use:
#   unit     in-process tests of one library        e2e     they start the built node
#   threads  their subject is threads (TSan runs these)
#   signals  they send or catch signals             fault   fault injection, figures
#            recorded for docs/RELIABILITY.md       slow    more than a few seconds
#   fuzz     a fuzz target replayed over its inputs
# A GoogleTest program's tests are discovered when CTest runs; with COMMAND the
# program is not a GoogleTest one and is run once, as the test NAME, with those
# arguments. RUNS names programs the tests start, node or one made by
# node_program(): they are built first, and each path is a macro of the sources,
# NODE_BINARY for the node and NODE_<NAME> for any other (NODE_FAULT_LOGGER). TIMEOUT is each test's limit in seconds. With SCRIPT
# the test NAME runs that script of the calling folder with the COMMAND arguments;
# a script that exits with status 77 was skipped. A SCRIPT ending in .cmake is run
# by CMake (cmake -P), its COMMAND arguments (-DNAME=VALUE) ahead of it.
function(node_test name)
  cmake_parse_arguments(T "" "TIMEOUT;SCRIPT" "SOURCES;LIBS;LABELS;RUNS;COMMAND" ${ARGN})
  if(NOT NODE_BUILD_TESTS)
    return()
  endif()
  if(T_UNPARSED_ARGUMENTS OR NOT T_LABELS OR (NOT T_SOURCES AND NOT T_SCRIPT))
    message(FATAL_ERROR "node_test(${name}): SOURCES or SCRIPT, and LABELS, are required; "
                        "unknown arguments: ${T_UNPARSED_ARGUMENTS}")
  endif()
  set(timeout "")
  if(T_TIMEOUT)
    set(timeout TIMEOUT ${T_TIMEOUT})
  endif()
  if(T_SCRIPT)
    get_filename_component(script ${T_SCRIPT} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY NODE_DECLARED_TEST_SOURCES ${script})
    if(script MATCHES "\\.cmake$")
      add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} ${T_COMMAND} -P ${script})
    else()
      add_test(NAME ${name} COMMAND ${script} ${T_COMMAND})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" SKIP_RETURN_CODE 77 ${timeout})
    return()
  endif()
  set(sources "")
  foreach(source ${T_SOURCES})
    get_filename_component(source ${source} ABSOLUTE)
    list(APPEND sources ${source})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY NODE_DECLARED_TEST_SOURCES ${sources})

  set(target node_${name})
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${T_LIBS} node_test_support)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name}
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  foreach(program ${T_RUNS})
    if(program STREQUAL "node")
      set(macro NODE_BINARY)
      set(runs node_daemon)
    else()
      string(TOUPPER "NODE_${program}" macro)
      set(runs node_${program})
    endif()
    target_compile_definitions(${target} PRIVATE ${macro}="$<TARGET_FILE:${runs}>")
    add_dependencies(${target} ${runs})
  endforeach()

  if(T_COMMAND)
    add_test(NAME ${name} COMMAND ${target} ${T_COMMAND})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" ${timeout})
  else()
    target_link_libraries(${target} PRIVATE GTest::gmock GTest::gtest GTest::gtest_main)
    # Parameterized tests are named by index, not by their raw inputs.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
      TEST_LIST ${name}_TESTS PROPERTIES ${timeout})
    # The discovery hands its properties on as one flat list, which would split a list
    # of labels; they are set by a script CTest reads after the discovered tests.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${script} "if(${name}_TESTS)
  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# node_program(NAME src...): a helper program of the tests or benchmarks, the target
# node_NAME, built as NAME into DIR (<build>/tests unless given).
function(node_program name)
  cmake_parse_arguments(P "" "DIR" "" ${ARGN})
  if(NOT P_DIR)
    set(P_DIR ${PROJECT_BINARY_DIR}/tests)
  endif()
  add_executable(node_${name} ${P_UNPARSED_ARGUMENTS})
  set_target_properties(node_${name} PROPERTIES OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${P_DIR})
endfunction()

# Fails the configuration when a *_test.cpp or *_test.sh file below one of DIRS is in
# no test, so that a new test file cannot go unbuilt without anyone noticing.
function(node_check_tests_declared)
  set(found "")
  foreach(dir ${ARGN})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*_test.cpp
      ${PROJECT_SOURCE_DIR}/${dir}/*_test.sh)
    list(APPEND found ${files})
  endforeach()
  get_property(declared GLOBAL PROPERTY NODE_DECLARED_TEST_SOURCES)
  node_fail_unlisted(found declared "test files in no test program; declare each with \
node_test() in its folder's CMakeLists.txt")
endfunction()
