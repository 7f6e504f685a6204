# Start-up and shutdown timing (bench/exec_timing.sh): the trivial C++ program that
# `node -v` is compared with, and the process timer the script drives. Both are
# built with the project's toolchain and flags, like the node itself.
add_executable(exec_trivial ${CMAKE_CURRENT_LIST_DIR}/trivial_main.cpp)
add_executable(exec_timer ${CMAKE_CURRENT_LIST_DIR}/exec_timer.cpp)
set_target_properties(exec_trivial exec_timer PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
