# GCC's libbacktrace (Debian: libgcc-12-dev), for the node's build and for the
# installed package alike: the imported target node_libbacktrace.
#
# libbacktrace.a ships in the compiler's own directory (/usr/lib/gcc/<triplet>/<N>/),
# which the compiler driver, g++ or clang++, puts on the linker's search path. So the
# library is linked by its name, -lbacktrace, and each link finds the copy of the
# compiler doing it, also after an upgrade; no path into that directory is written
# into anything installed. Asking the compiler here only makes a missing library a
# clear failure now rather than a link error later.
#
# Sets NODE_LIBBACKTRACE_FOUND and, when found, NODE_LIBBACKTRACE_INCLUDE_DIR (where
# backtrace.h is; only the node's own sources include it).
set(NODE_LIBBACKTRACE_FOUND FALSE)
foreach(_node_cc IN ITEMS "${CMAKE_CXX_COMPILER}" "${CMAKE_C_COMPILER}")
  if(_node_cc AND NOT NODE_LIBBACKTRACE_FOUND)
    execute_process(COMMAND "${_node_cc}" -print-file-name=libbacktrace.a
      OUTPUT_VARIABLE _node_archive OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # Without it the compiler prints the bare name back.
    if(IS_ABSOLUTE "${_node_archive}" AND EXISTS "${_node_archive}")
      set(NODE_LIBBACKTRACE_FOUND TRUE)
      get_filename_component(NODE_LIBBACKTRACE_INCLUDE_DIR "${_node_archive}" DIRECTORY)
      set(NODE_LIBBACKTRACE_INCLUDE_DIR "${NODE_LIBBACKTRACE_INCLUDE_DIR}/include")
    endif()
  endif()
endforeach()
unset(_node_cc)
unset(_node_archive)

if(NODE_LIBBACKTRACE_FOUND AND NOT TARGET node_libbacktrace)
  add_library(node_libbacktrace INTERFACE IMPORTED GLOBAL)
  set_target_properties(node_libbacktrace PROPERTIES INTERFACE_LINK_LIBRARIES backtrace)
endif()
