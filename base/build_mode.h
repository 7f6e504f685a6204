// The one build mode the installed libraries serve. Their objects are built with
// GCC's standard library in its normal mode, its C++11 string ABI and RTTI; a
// translation unit built otherwise would link against them and then fail at run
// time (containers of another layout in the debug mode, a dynamic_cast without
// type information), so it fails here instead, at compile time, saying why.
// Every public header that declares something the libraries define includes it.
#pragma once

// Any standard header defines the library's macros.
#include <cstddef>

#if defined(_LIBCPP_VERSION)
#error \
    "<node/...>: the node's libraries are built with GCC's standard library (libstdc++); this translation unit uses libc++ (-stdlib=libc++), whose std::string and containers they can't take"
#endif
#if defined(_GLIBCXX_DEBUG)
#error \
    "<node/...>: the node's libraries are built without _GLIBCXX_DEBUG; in its debug mode std::vector, std::map and std::string have another layout than the libraries were compiled with (use _GLIBCXX_ASSERTIONS for checked access instead)"
#endif
#if defined(_GLIBCXX_USE_CXX11_ABI) && !_GLIBCXX_USE_CXX11_ABI
#error \
    "<node/...>: the node's libraries are built with the C++11 string ABI (_GLIBCXX_USE_CXX11_ABI=1); this translation unit sets it to 0"
#endif
#if !defined(__GXX_RTTI)
#error \
    "<node/...>: the node's libraries need RTTI (the container tells runnable components apart with dynamic_cast); this translation unit is built with -fno-rtti"
#endif
