#include <node/base/stack_trace.h>

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <node/base/no_destructor.h>

namespace node::base {
namespace {

void IgnoreError(void*, const char*, int) {}

const char* StartedAs() { return reinterpret_cast<const char*>(::getauxval(AT_EXECFN)); }

// The directory the process started in, when it was started by a relative path: the
// kernel keeps that path for the process, relative to a directory the process may
// leave. Read before main, while it is still the current one; empty until then.
char startDirectory[4096];
const bool startDirectoryRead = [] {
  const char* path = StartedAs();
  return path != nullptr && path[0] != '/' && path[0] != '\0' &&
         ::getcwd(startDirectory, sizeof startDirectory) != nullptr;
}();

// The program's own file: where /proc/self/exe leads, or, without /proc (a container
// or a chroot without it), the path it was started by.
struct Executable {
  std::string path;
  bool proc = false;  // /proc/self/exe can be read
};

const Executable& TheExecutable() {
  static const NoDestructor<Executable> exe([] {
    Executable e;
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
      e.path.assign(buf, static_cast<size_t>(n));
      e.proc = true;
      return e;
    }
    const char* path = StartedAs();
    if (path == nullptr || path[0] == '\0') return e;
    if (path[0] != '/') {
      if (startDirectory[0] != '\0') {
        e.path = startDirectory;
      } else if (::getcwd(buf, sizeof buf) != nullptr) {
        e.path = buf;
      }
      e.path += '/';
    }
    e.path += path;
    return e;
  }());
  return *exe;
}

// The symbolizer reads the executable's debug information on first use, never at
// start-up; the state is shared by all threads and lives until the process ends.
// It opens /proc/self/exe by itself, which stays the running program's file even
// when the path is replaced; without /proc it is given the program's path. The
// libraries it finds through the loader, which needs no /proc.
backtrace_state* State() {
  static backtrace_state* const state = [] {
    const Executable& exe = TheExecutable();
    const char* file = exe.proc || exe.path.empty() ? nullptr : exe.path.c_str();
    return backtrace_create_state(file, 1, IgnoreError, nullptr);
  }();
  return state;
}

// Held by CaptureStack and Symbolize for all their lookups. The library reads each part of the
// debug information on the first lookup that needs it; threads whose first traces come at once
// would read it all together, and ThreadSanitizer, which can't see the library's own atomics,
// reports each such reading (and can hang, reporting from inside the loader's lock).
// Never taken in a signal handler: the thread dump's handler only unwinds.
std::mutex& LookupMutex() {
  static NoDestructor<std::mutex> mutex;
  return *mutex;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return "??";
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string result(out);
  std::free(out);
  // A compiler-made copy of a function ("f(int) [clone .isra.0]") is named as the function.
  if (const size_t clone = result.find(" [clone "); clone != std::string::npos) {
    result.erase(clone);
  }
  return result;
}

void OnSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  if (symname != nullptr) *static_cast<const char**>(data) = symname;
}

const char* SymbolAt(uintptr_t pc) {
  const char* symbol = nullptr;
  backtrace_syminfo(State(), pc, OnSymbol, IgnoreError, &symbol);
  return symbol;
}

// A frame without line information: its symbol from the symbol table and the
// object file it lies in.
Frame BareFrame(uintptr_t pc) {
  Frame frame{Demangle(SymbolAt(pc)), "??", 0};
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname != nullptr) {
    frame.file = info.dli_fname;
    // The main program is named as it was started; give its full path instead.
    if ((frame.file.empty() || frame.file[0] != '/') && !TheExecutable().path.empty()) {
      frame.file = TheExecutable().path;
    }
  }
  return frame;
}

struct Collector {
  std::vector<Frame>* frames;
  std::vector<uintptr_t> pcs;  // the program counter of each frame
};

int OnFrame(void* data, uintptr_t pc, const char* filename, int lineno, const char* function) {
  auto* collector = static_cast<Collector*>(data);
  if (pc == 0 || pc == static_cast<uintptr_t>(-1)) return 0;
  if (filename == nullptr && function == nullptr) {
    collector->frames->push_back(BareFrame(pc));
  } else {
    collector->frames->push_back(Frame{Demangle(function), filename ? filename : "??", lineno});
  }
  collector->pcs.push_back(pc);
  return 0;
}

// Debug information names a function by its plain name; the symbol table has the
// qualified one. Frames of inlined calls share their caller's program counter, and
// only the last frame of such a group is the function the symbol names.
void QualifyNames(Collector& collector) {
  auto& frames = *collector.frames;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i + 1 < frames.size() && collector.pcs[i + 1] == collector.pcs[i]) continue;
    if (frames[i].line == 0) continue;  // already named from the symbol table
    if (const char* symbol = SymbolAt(collector.pcs[i])) frames[i].function = Demangle(symbol);
  }
}

}  // namespace

__attribute__((noinline)) std::vector<Frame> CaptureStack(int skip) {
  std::vector<Frame> frames;
  Collector collector{&frames, {}};
  const std::lock_guard<std::mutex> lock(LookupMutex());
  // One more than asked: this function's own frame.
  backtrace_full(State(), skip + 1, OnFrame, IgnoreError, &collector);
  QualifyNames(collector);
  return frames;
}

std::vector<Frame> Symbolize(std::span<const uintptr_t> pcs) {
  std::vector<Frame> frames;
  Collector collector{&frames, {}};
  const std::lock_guard<std::mutex> lock(LookupMutex());
  for (uintptr_t pc : pcs) {
    const size_t before = frames.size();
    backtrace_pcinfo(State(), pc - 1, OnFrame, IgnoreError, &collector);
    if (frames.size() == before) {
      frames.push_back(BareFrame(pc - 1));
      collector.pcs.push_back(pc - 1);
    }
  }
  QualifyNames(collector);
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
