# The close watchdog at its real timeout of 60 seconds, through App::Close, in a test
# program of its own labelled "slow" (`ctest -LE slow` leaves it out).
add_executable(watchdog_slow_test ${CMAKE_CURRENT_LIST_DIR}/watchdog_slow/watchdog_slow_test.cpp)
target_link_libraries(watchdog_slow_test PRIVATE node_app GTest::gtest GTest::gtest_main)
set_target_properties(watchdog_slow_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
gtest_discover_tests(watchdog_slow_test DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS "slow" TIMEOUT 240)
