# Without libFuzzer (the ordinary and sanitizer builds): each fuzz target's source
# linked with a small driver that runs it once over every regression input and
# seed, as the test fuzz_NAME_replay.
include(${PROJECT_SOURCE_DIR}/fuzz/targets.cmake)
foreach(name ${NODE_FUZZ_TARGETS})
  add_executable(fuzz_${name}_replay ${NODE_FUZZ_DIR}/${name}_fuzz.cpp ${NODE_FUZZ_DIR}/replay_main.cpp)
  target_link_libraries(fuzz_${name}_replay PRIVATE ${NODE_FUZZ_LIB_${name}})
  set_target_properties(fuzz_${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME fuzz_${name}_replay
    COMMAND fuzz_${name}_replay ${NODE_FUZZ_DIR}/regressions/${name} ${NODE_FUZZ_DIR}/corpus/${name})
  set_tests_properties(fuzz_${name}_replay PROPERTIES LABELS "unit;fuzz")
endforeach()
