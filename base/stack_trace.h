// The calling thread's stack, captured and symbolised (GCC's libbacktrace).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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
//
// Reading the debug information takes tens of KiB of stack. A thread with less than
// 128 KiB left (a small thread stack, a low RLIMIT_STACK, a signal stack) walks its
// stack itself and has a short-lived thread of 1 MiB look the frames up; when no
// thread can be started, each frame is its address alone ("0x55d4c3a1b2c3" and
// "/path/of/object+0x1b2c3", line 0). With less than 8 KiB left it captures nothing.
// This holds for Symbolize too.
//
// Line information comes from the program's own objects: the executable and the
// libraries built with it, when built with debug information (line tables and inlined
// calls, -g1, are all it reads; the node's RelWithDebInfo build carries just those).
// The symbolizer reads the tables of all their compilation units on the first lookup,
// so the size of that information is the first trace's cost. A system library (under
// /lib, /lib64, /usr/lib, /usr/lib64) whose debug information is a separate file of
// the system's debug packages is not read: reading the C library's alone would cost
// the first trace tens of ms and some 20 MiB. Its frames are the name the loader finds
// in its dynamic symbol table ("??" for a function it does not export) and the
// library's path with line 0, as are those of a system library without such a file.
// The objects are read on the first lookup; one loaded later gives bare frames too.
// Each address is looked up once and kept until an object is loaded or unloaded.
std::vector<Frame> CaptureStack(int skip);

// Symbolises raw program counters as captured by an unwinder (return addresses, so
// each is looked up one byte before). Safe to call from any thread, not from a
// signal handler.
std::vector<Frame> Symbolize(std::span<const uintptr_t> pcs);

// Appends the frames Symbolize(pcs) gives to `out` in the AppendFrames form, from
// where the symbolizer keeps them, without copying them out first.
void AppendSymbolized(std::string& out, std::span<const uintptr_t> pcs);

// A frame as the symbolizer keeps it, lent to VisitStack's caller: the texts are valid
// during that call only.
struct FrameView {
  std::string_view function;
  std::string_view file;
  int line = 0;
};

// Calls `use(frames, context)` once with the frames CaptureStack(skip) would give, as
// views of the symbolizer's own copies, so that no text is copied out: for a caller that
// formats them at once, as a logger does on every entry. `skip` counts as it does for
// CaptureStack, from the caller of VisitStack. The symbolizer's lock may be held during
// the call: `use` must not capture or symbolise a stack itself, nor wait for a thread
// that does. An empty capture (no room, no symbolizer) is an empty span.
void VisitStack(int skip, void (*use)(std::span<const FrameView> frames, void* context),
                void* context);

// Appends `frames` as "function\n\tfile:line" separated by "\n", nothing after the last.
void AppendFrames(std::string& out, std::span<const Frame> frames);
void AppendFrames(std::string& out, std::span<const FrameView> frames);

// The calling thread's stack trace in the AppendFrames form, first frame the caller
// of StackTrace shifted by `skip`, the thread's outermost frame left out.
std::string StackTrace(int skip = 0);

}  // namespace node::base
