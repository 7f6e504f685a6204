# The fuzz targets: NAME and the library its source links. Each NAME has the source
# fuzz/NAME_fuzz.cpp, a seed corpus fuzz/corpus/NAME/ and the inputs that once
# failed, fuzz/regressions/NAME/.
set(NODE_FUZZ_TARGETS options config encoder)
set(NODE_FUZZ_LIB_options node_options)
set(NODE_FUZZ_LIB_config node_config node_yaml)
set(NODE_FUZZ_LIB_encoder node_logger)
set(NODE_FUZZ_DIR ${PROJECT_SOURCE_DIR}/fuzz)
