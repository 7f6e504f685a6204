# Cost of one capture of all threads' stacks with parked threads around, against the
# symbolised stack trace of the calling thread alone.
if(benchmark_FOUND)
  add_executable(thread_dump_bench ${CMAKE_CURRENT_LIST_DIR}/thread_dump_bench.cpp)
  target_link_libraries(thread_dump_bench PRIVATE node_app benchmark::benchmark)
endif()
