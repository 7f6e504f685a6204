include(GoogleTest)

# node_test(NAME SOURCES src... [LIBS lib...] [LABELS label...] [TIMEOUT seconds]
#           [RUNS target...] [COMMAND arg...])
# node_test(NAME SCRIPT file [LABELS label...] [TIMEOUT seconds] [COMMAND arg...])
#
# The one way to declare a test program. NAME is built from SOURCES (relative to the
# calling folder) into <build>/tests, linked with LIBS and the test support library
# (node::testing). Every test of the program carries LABELS, which is how scripts
# select tests (`ctest -L threads`, `ctest -LE slow`); the labels in use:
#   unit     in-process tests of one library        e2e     they start the built node
#   threads  their subject is threads (TSan runs these)
#   signals  they send or catch signals             fault   fault injection, figures
#            recorded for docs/RELIABILITY.md       slow    more than a few seconds
#   fuzz     a fuzz target replayed over its inputs
# A GoogleTest program's tests are discovered when CTest runs; with COMMAND the
# program is not a GoogleTest one and is run once, as the test NAME, with those
# arguments. RUNS names executables the tests start: they are built first, and each
# path is a macro of the sources, NODE_BINARY for the node and NODE_<TARGET> for any
# other (NODE_FAULT_LOGGER). TIMEOUT is each test's limit in seconds. With SCRIPT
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

  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${T_LIBS} node_testing)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  foreach(target ${T_RUNS})
    if(target STREQUAL "node")
      set(macro NODE_BINARY)
    else()
      string(TOUPPER "NODE_${target}" macro)
    endif()
    target_compile_definitions(${name} PRIVATE ${macro}="$<TARGET_FILE:${target}>")
    add_dependencies(${name} ${target})
  endforeach()

  if(T_COMMAND)
    add_test(NAME ${name} COMMAND ${name} ${T_COMMAND})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" ${timeout})
  else()
    target_link_libraries(${name} PRIVATE GTest::gmock GTest::gtest GTest::gtest_main)
    # Parameterized tests are named by index, not by their raw inputs.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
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
