# Configuration load (bench/config_load.sh): a bare libyaml event loop over a file,
# the baseline of the load, and the process timer the script drives.
node_program(config_yaml_event_loop ${CMAKE_CURRENT_LIST_DIR}/yaml_event_loop.c
  DIR ${PROJECT_BINARY_DIR}/bench)
target_link_libraries(node_config_yaml_event_loop PRIVATE node::libyaml)
node_program(config_load_timer ${CMAKE_CURRENT_LIST_DIR}/config_load_timer.cpp
  DIR ${PROJECT_BINARY_DIR}/bench)
