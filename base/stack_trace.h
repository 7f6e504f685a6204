// The calling thread's stack, captured and symbolised (GCC's libbacktrace).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace node::base {

// One symbolised frame of a call stack.
struct Frame {
  std::string function;  // demangled qualified name, "??" when unknown
  std::string file;      // full source path, or the object file when there is no line info
  int line = 0;          // 0 when unknown
};

// Captures the calling thread's stack, innermost first. `skip` frames above the
// caller of CaptureStack are left out (0: the caller is the first frame). Inlined
// calls count as frames of their own. The symbolizer's state is created on first
// use and kept for the life of the process. It needs no /proc: without it the
// program's file is the path the program was started by.
std::vector<Frame> CaptureStack(int skip);

// Symbolises raw program counters as captured by an unwinder (return addresses, so
// each is looked up one byte before). Safe to call from any thread, not from a
// signal handler.
std::vector<Frame> Symbolize(std::span<const uintptr_t> pcs);

// Appends `frames` as "function\n\tfile:line" separated by "\n", nothing after the last.
void AppendFrames(std::string& out, std::span<const Frame> frames);

// The calling thread's stack trace in the AppendFrames form, first frame the caller
// of StackTrace shifted by `skip`, the thread's outermost frame left out.
std::string StackTrace(int skip = 0);

}  // namespace node::base
