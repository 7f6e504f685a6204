# Configuration load (bench/config_load.sh): a bare libyaml event loop over a file,
# the baseline of the load, and the process timer the script drives.
add_executable(config_yaml_event_loop ${CMAKE_CURRENT_LIST_DIR}/yaml_event_loop.cpp)
target_link_libraries(config_yaml_event_loop PRIVATE PkgConfig::YAML)
add_executable(config_load_timer ${CMAKE_CURRENT_LIST_DIR}/config_load_timer.cpp)
set_target_properties(config_yaml_event_loop config_load_timer PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
