# Third-party dependencies, all from Debian packages.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)

include(${CMAKE_CURRENT_LIST_DIR}/NodeBacktrace.cmake)
if(NOT NODE_LIBBACKTRACE_FOUND)
  message(FATAL_ERROR "libbacktrace.a not found by ${CMAKE_CXX_COMPILER} (Debian: libgcc-12-dev)")
endif()
# backtrace.h is needed by the node's own sources only, so the build adds it here and
# the installed target has none.
set_property(TARGET node_libbacktrace APPEND PROPERTY
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${NODE_LIBBACKTRACE_INCLUDE_DIR}")
set_property(TARGET node_libbacktrace APPEND PROPERTY
  INTERFACE_INCLUDE_DIRECTORIES "${NODE_LIBBACKTRACE_INCLUDE_DIR}")

# Without GoogleTest the node and its libraries still build (`make run` asks for no
# test package); the suite is left out until a later configure finds it.
if(NODE_BUILD_TESTS)
  find_package(GTest)
  if(GTest_FOUND)
    enable_testing()
  else()
    message(STATUS "GoogleTest not found (Debian: libgtest-dev): the tests are not built")
    set(NODE_BUILD_TESTS OFF)
  endif()
endif()
