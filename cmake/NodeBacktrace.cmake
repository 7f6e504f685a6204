# GCC's libbacktrace (Debian: libgcc-12-dev), for the node's build and for the
# installed package alike: the imported target node::libbacktrace.
#
# libbacktrace.a ships in the compiler's own directory (/usr/lib/gcc/<triplet>/<N>/),
# which the compiler driver, g++ or clang++, puts on the linker's search path. So the
# library is linked by its name, -lbacktrace, and each link finds the copy of the
# compiler doing it, also after an upgrade; no path into that directory is written
# into anything installed. Asking the compiler here only makes a missing library a
# clear failure now rather than a link error later.
#
# Included by a consumer's find_package(node), so it leaves no variable behind but
# node_libbacktrace_include_dir: where backtrace.h is (only the node's own sources
# include it), empty when the library is missing, and then no target is made.
block(PROPAGATE node_libbacktrace_include_dir)
  set(node_libbacktrace_include_dir "")
  foreach(cc IN ITEMS "${CMAKE_CXX_COMPILER}" "${CMAKE_C_COMPILER}")
    if(cc AND NOT node_libbacktrace_include_dir)
      execute_process(COMMAND "${cc}" -print-file-name=libbacktrace.a
        OUTPUT_VARIABLE archive OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      # Without it the compiler prints the bare name back.
      if(IS_ABSOLUTE "${archive}" AND EXISTS "${archive}")
        get_filename_component(dir "${archive}" DIRECTORY)
        set(node_libbacktrace_include_dir "${dir}/include")
      endif()
    endif()
  endforeach()
  if(node_libbacktrace_include_dir AND NOT TARGET node::libbacktrace)
    add_library(node::libbacktrace INTERFACE IMPORTED)
    set_target_properties(node::libbacktrace PROPERTIES INTERFACE_LINK_LIBRARIES backtrace)
  endif()
endblock()
