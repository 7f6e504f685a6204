# Third-party dependencies, all from Debian packages: libyaml and GCC's libbacktrace,
# each an imported target node::lib* (the installed package finds them the same
# way); threads are -pthread on node::base.
include(${CMAKE_CURRENT_LIST_DIR}/NodeLibyaml.cmake)
if(NOT node_libyaml_include_dir)
  message(FATAL_ERROR "libyaml not found (libyaml.so and yaml.h; Debian: libyaml-dev)")
endif()
# yaml.h and backtrace.h are needed by the node's own sources only, so the build adds
# them here and the installed targets have none.
set_property(TARGET node::libyaml APPEND PROPERTY
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${node_libyaml_include_dir}")

include(${CMAKE_CURRENT_LIST_DIR}/NodeBacktrace.cmake)
if(NOT node_libbacktrace_include_dir)
  message(FATAL_ERROR "libbacktrace.a not found by ${CMAKE_CXX_COMPILER} (Debian: libgcc-12-dev)")
endif()
set_property(TARGET node::libbacktrace APPEND PROPERTY
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${node_libbacktrace_include_dir}")
set_property(TARGET node::libbacktrace APPEND PROPERTY
  INTERFACE_INCLUDE_DIRECTORIES "${node_libbacktrace_include_dir}")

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
