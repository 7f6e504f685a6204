# Cost of one capture of all threads' stacks with parked threads around, against the
# symbolised stack trace of the calling thread alone.
if(benchmark_FOUND)
  node_program(thread_dump_bench ${CMAKE_CURRENT_LIST_DIR}/thread_dump_bench.cpp
    DIR ${PROJECT_BINARY_DIR}/bin)
  target_link_libraries(node_thread_dump_bench PRIVATE node_app benchmark::benchmark)
endif()
