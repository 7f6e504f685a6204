# Third-party dependencies, all from Debian packages.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)

# GCC ships libbacktrace beside its own runtime: libbacktrace.a and backtrace.h
# live in the compiler's private directory.
execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
  OUTPUT_VARIABLE NODE_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${NODE_LIBBACKTRACE}")
  execute_process(
    COMMAND gcc -print-file-name=libbacktrace.a
    OUTPUT_VARIABLE NODE_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT EXISTS "${NODE_LIBBACKTRACE}")
  message(FATAL_ERROR "libbacktrace.a not found (Debian package libgcc-12-dev)")
endif()
get_filename_component(NODE_LIBBACKTRACE_DIR "${NODE_LIBBACKTRACE}" DIRECTORY)
add_library(node_libbacktrace STATIC IMPORTED GLOBAL)
set_target_properties(node_libbacktrace PROPERTIES
  IMPORTED_LOCATION "${NODE_LIBBACKTRACE}")
target_include_directories(node_libbacktrace SYSTEM INTERFACE "${NODE_LIBBACKTRACE_DIR}/include")

# Without GoogleTest the node and its libraries still build (`make run` asks for no
# test package); the suite is left out until a later configure finds it.
# NODE_TESTS_BUILT tells the Makefile which of the two this tree is.
if(NODE_BUILD_TESTS)
  find_package(GTest)
  if(GTest_FOUND)
    enable_testing()
  else()
    message(STATUS "GoogleTest not found (Debian: libgtest-dev): the tests are not built")
    set(NODE_BUILD_TESTS OFF)
  endif()
endif()
if(NODE_BUILD_TESTS)
  set(NODE_TESTS_BUILT ON CACHE INTERNAL "whether this tree builds the suite")
else()
  set(NODE_TESTS_BUILT OFF CACHE INTERNAL "whether this tree builds the suite")
endif()
