# Start-up and shutdown timing (bench/exec_timing.sh): the trivial C++ program that
# `node -v` is compared with, and the process timer the script drives. Both are
# built with the project's toolchain and flags, like the node itself.
node_program(exec_trivial ${CMAKE_CURRENT_LIST_DIR}/trivial_main.cpp
  DIR ${PROJECT_BINARY_DIR}/bench)
node_program(exec_timer ${CMAKE_CURRENT_LIST_DIR}/exec_timer.cpp DIR ${PROJECT_BINARY_DIR}/bench)
