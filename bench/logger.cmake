# Logger throughput through the real output path, against a bare write(2) of the
# same bytes and spdlog writing a line of the same shape; and entries per second from
# many threads at once, against one write under one mutex.
if(benchmark_FOUND)
  find_package(spdlog QUIET)
  node_program(logger_bench ${CMAKE_CURRENT_LIST_DIR}/logger_bench.cpp DIR ${PROJECT_BINARY_DIR}/bin)
  target_link_libraries(node_logger_bench PRIVATE node_logger node::libbacktrace benchmark::benchmark)
  if(spdlog_FOUND)
    target_link_libraries(node_logger_bench PRIVATE spdlog::spdlog)
    target_compile_definitions(node_logger_bench PRIVATE NODE_BENCH_SPDLOG=1)
  endif()
  node_program(logger_threads_bench ${CMAKE_CURRENT_LIST_DIR}/logger_threads_bench.cpp
    DIR ${PROJECT_BINARY_DIR}/bin)
  target_link_libraries(node_logger_threads_bench PRIVATE node_logger benchmark::benchmark)
  if(spdlog_FOUND)
    target_link_libraries(node_logger_threads_bench PRIVATE spdlog::spdlog)
    target_compile_definitions(node_logger_threads_bench PRIVATE NODE_BENCH_SPDLOG=1)
  endif()
endif()
