#include "base/stack_trace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace node::base {
namespace {

void IgnoreError(void*, const char*, int) {}

// The symbolizer reads the executable's debug information on first use, never at
// start-up; the state is shared by all threads and lives until the process ends.
backtrace_state* State() {
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, IgnoreError, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return "??";
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string result(out);
  std::free(out);
  return result;
}

void OnSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  if (symname != nullptr) *static_cast<const char**>(data) = symname;
}

// A frame without line information: its symbol from the symbol table and the
// object file it lies in.
Frame BareFrame(uintptr_t pc) {
  const char* symbol = nullptr;
  backtrace_syminfo(State(), pc, OnSymbol, IgnoreError, &symbol);
  Frame frame{Demangle(symbol), "??", 0};
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname != nullptr) {
    frame.file = info.dli_fname;
  }
  return frame;
}

struct Collector {
  std::vector<Frame>* frames;
};

int OnFrame(void* data, uintptr_t pc, const char* filename, int lineno, const char* function) {
  auto* out = static_cast<Collector*>(data)->frames;
  if (pc == 0 || pc == static_cast<uintptr_t>(-1)) return 0;
  if (filename == nullptr && function == nullptr) {
    out->push_back(BareFrame(pc));
  } else {
    out->push_back(Frame{Demangle(function), filename ? filename : "??", lineno});
  }
  return 0;
}

}  // namespace

__attribute__((noinline)) std::vector<Frame> CaptureStack(int skip) {
  std::vector<Frame> frames;
  Collector collector{&frames};
  // One more than asked: this function's own frame.
  backtrace_full(State(), skip + 1, OnFrame, IgnoreError, &collector);
  return frames;
}

std::vector<Frame> Symbolize(std::span<const uintptr_t> pcs) {
  std::vector<Frame> frames;
  Collector collector{&frames};
  for (uintptr_t pc : pcs) {
    const size_t before = frames.size();
    backtrace_pcinfo(State(), pc - 1, OnFrame, IgnoreError, &collector);
    if (frames.size() == before) frames.push_back(BareFrame(pc - 1));
  }
  return frames;
}

void AppendFrames(std::string& out, std::span<const Frame> frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) out += '\n';
    out += frames[i].function;
    out += "\n\t";
    out += frames[i].file;
    out += ':';
    out += std::to_string(frames[i].line);
  }
}

__attribute__((noinline)) std::string StackTrace(int skip) {
  std::vector<Frame> frames = CaptureStack(skip + 1);
  if (!frames.empty()) frames.pop_back();  // the thread's outermost frame
  std::string out;
  AppendFrames(out, frames);
  return out;
}

}  // namespace node::base
