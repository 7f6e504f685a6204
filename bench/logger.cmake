# Logger throughput through the real output path, against a bare write(2) of the
# same bytes and spdlog writing a line of the same shape.
if(benchmark_FOUND)
  find_package(spdlog QUIET)
  add_executable(logger_bench ${CMAKE_CURRENT_LIST_DIR}/logger_bench.cpp)
  target_link_libraries(logger_bench PRIVATE node_logger benchmark::benchmark)
  if(spdlog_FOUND)
    target_link_libraries(logger_bench PRIVATE spdlog::spdlog)
    target_compile_definitions(logger_bench PRIVATE NODE_BENCH_SPDLOG=1)
  endif()
endif()
