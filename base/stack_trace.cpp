#include <node/base/stack_trace.h>

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include <unwind.h>
#include <atomic>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include <node/base/no_destructor.h>
#include <node/base/thread_dump.h>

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

// Set on a thread while it uses the symbolizer: the loaded objects it is shown then
// leave out the system's libraries whose debug information is a separate file.
thread_local bool inLookup __attribute__((tls_model("initial-exec"))) = false;

// A system library: one the system installed, in its own library directories.
bool InSystemDirectory(const char* path) {
  for (const char* dir : {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/"}) {
    if (std::strncmp(path, dir, std::strlen(dir)) == 0) return true;
  }
  return false;
}

// Whether the object's debug information is a file of its own, found by the build ID
// the object carries in its notes (the system's debug packages install them so).
bool HasDebugFile(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* at = reinterpret_cast<const unsigned char*>(info.dlpi_addr + ph.p_vaddr);
    const unsigned char* const end = at + ph.p_memsz;
    while (static_cast<size_t>(end - at) >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) note;
      std::memcpy(&note, at, sizeof note);
      const unsigned char* name = at + sizeof note;
      const unsigned char* desc = name + ((note.n_namesz + 3) & ~3u);
      const unsigned char* next = desc + ((note.n_descsz + 3) & ~3u);
      if (next > end || next < at) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          std::memcmp(name, "GNU", 4) == 0 && note.n_descsz >= 2 && note.n_descsz <= 64) {
        char path[64 + 2 * 64 + 16] = "/usr/lib/debug/.build-id/";
        char* out = path + std::strlen(path);
        constexpr char kHex[] = "0123456789abcdef";
        for (uint32_t b = 0; b < note.n_descsz; ++b) {
          *out++ = kHex[desc[b] >> 4];
          *out++ = kHex[desc[b] & 15];
          if (b == 0) *out++ = '/';
        }
        std::memcpy(out, ".debug", sizeof ".debug");
        return ::access(path, F_OK) == 0;
      }
      at = next;
    }
  }
  return false;
}

struct ObjectFilter {
  int (*callback)(dl_phdr_info*, size_t, void*);
  void* data;
};

int OnObject(dl_phdr_info* info, size_t size, void* data) {
  const auto* filter = static_cast<const ObjectFilter*>(data);
  if (info->dlpi_name != nullptr && InSystemDirectory(info->dlpi_name) && HasDebugFile(*info)) {
    return 0;
  }
  return filter->callback(info, size, filter->data);
}

using IterateObjects = int (*)(int (*)(dl_phdr_info*, size_t, void*), void*);

IterateObjects LoaderIterate() {
  static std::atomic<IterateObjects> next{nullptr};
  IterateObjects f = next.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<IterateObjects>(::dlsym(RTLD_NEXT, "dl_iterate_phdr"));
    next.store(f, std::memory_order_release);
  }
  return f;
}

}  // namespace
}  // namespace node::base

// The symbolizer is linked into the same object as this file and walks the loaded
// objects, on its first lookup, to read the debug information of each. Its call comes
// here (the definition is not exported, so no other object's call does) and goes on
// to the loader's; while this file's own lookups run, on their thread only, the
// system's libraries with separate debug files are left out: reading those (the C
// library's alone is some 20 MiB, compressed) would cost the first trace tens of ms.
// Their frames are named from their dynamic symbol table instead.
extern "C" __attribute__((visibility("hidden"))) int dl_iterate_phdr(int (*callback)(dl_phdr_info*,
                                                                                     size_t, void*),
                                                                     void* data) {
  const node::base::IterateObjects next = node::base::LoaderIterate();
  if (next == nullptr) return 0;
  if (!node::base::inLookup) return next(callback, data);
  node::base::ObjectFilter filter{callback, data};
  return next(node::base::OnObject, &filter);
}

namespace node::base {
namespace {

// The symbolizer reads the executable's debug information on first use, never at
// start-up; the state is shared by all threads and lives until the process ends.
// It opens /proc/self/exe by itself, which stays the running program's file even
// when the path is replaced; without /proc it is given the program's path. The
// libraries it finds through the loader, which needs no /proc. Null when the
// library could not allocate it (no memory left): traces are then empty, and
// looked-up frames bare.
backtrace_state* State() {
  static backtrace_state* const state = [] {
    const Executable& exe = TheExecutable();
    const char* file = exe.proc || exe.path.empty() ? nullptr : exe.path.c_str();
    return backtrace_create_state(file, 1, IgnoreError, nullptr);
  }();
  return state;
}

// The most demangled names kept at a time.
constexpr size_t kMaxDemangled = 16384;

// Held by every lookup, for all of it. The library reads each part of the debug
// information on the first lookup that needs it; threads whose first traces come at
// once would read it all together, and ThreadSanitizer, which can't see the library's
// own atomics, reports each such reading (and can hang, reporting from inside the
// loader's lock). Never taken in a signal handler: the thread dump's handler only
// unwinds.
std::mutex& LookupMutex() {
  static NoDestructor<std::mutex> mutex;
  return *mutex;
}

// LookupMutex held, and the thread marked as the symbolizer's while it is.
class LookupLock {
 public:
  LookupLock() : lock_(LookupMutex()) { inLookup = true; }
  ~LookupLock() { inLookup = false; }
  LookupLock(const LookupLock&) = delete;
  LookupLock& operator=(const LookupLock&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

std::string DemangleNow(const char* name) {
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

// The names the symbolizer gives, from the symbol table or the debug information,
// live as long as its state, that is as long as the process: each one is demangled
// once and kept by its address. Called with LookupMutex held.
std::string Demangle(const char* name) {
  if (name == nullptr) return "??";
  static NoDestructor<std::unordered_map<const char*, std::string>> names;
  if (const auto it = names->find(name); it != names->end()) return it->second;
  if (names->size() >= kMaxDemangled) names->clear();
  return names->emplace(name, DemangleNow(name)).first->second;
}

void OnSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  if (symname != nullptr) *static_cast<const char**>(data) = symname;
}

const char* SymbolAt(uintptr_t pc) {
  const char* symbol = nullptr;
  if (State() != nullptr) backtrace_syminfo(State(), pc, OnSymbol, IgnoreError, &symbol);
  return symbol;
}

// A frame without line information: its symbol from the symbol table and the
// object file it lies in. The symbolizer knows the symbols of the objects it read;
// a system library's exported ones come from the loader.
Frame BareFrame(uintptr_t pc) {
  const char* symbol = SymbolAt(pc);
  Frame frame{symbol != nullptr ? Demangle(symbol) : "??", "??", 0};
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname != nullptr) {
    if (symbol == nullptr && info.dli_sname != nullptr)
      frame.function = DemangleNow(info.dli_sname);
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

// The frames of one address: more than one where calls were inlined.
std::vector<Frame> LookUpNow(uintptr_t pc) {
  std::vector<Frame> frames;
  Collector collector{&frames, {}};
  if (State() != nullptr) backtrace_pcinfo(State(), pc, OnFrame, IgnoreError, &collector);
  if (frames.empty()) {
    frames.push_back(BareFrame(pc));
    collector.pcs.push_back(pc);
  }
  QualifyNames(collector);
  return frames;
}

// The frames looked up so far, by address: most traces pass the same few places, and a
// frame of a system library is found by the loader's search through all its symbols.
// Kept for as long as no object is loaded or unloaded, which the loader counts.
// Guarded by LookupMutex.
struct LookedUp {
  std::unordered_map<uintptr_t, std::vector<Frame>> frames;
  unsigned long long adds = 0, subs = 0;
};

// The most addresses kept at a time.
constexpr size_t kMaxLookedUp = 16384;

int ReadLoadCounts(dl_phdr_info* info, size_t, void* data) {
  auto* cache = static_cast<LookedUp*>(data);
  if (info->dlpi_adds != cache->adds || info->dlpi_subs != cache->subs) {
    cache->frames.clear();
    cache->adds = info->dlpi_adds;
    cache->subs = info->dlpi_subs;
  }
  return 1;  // every entry carries the same counts: one is enough
}

// Looks up `pcs`, each the address of a call (or of the interrupted instruction), on
// the calling thread's stack, and appends their frames to `views` as views of the kept
// ones. Called with LookupLock held; the views are valid while it is.
void LookUpLocked(std::span<const uintptr_t> pcs, std::vector<FrameView>& views) {
  static NoDestructor<LookedUp> cache;
  if (const IterateObjects iterate = LoaderIterate()) iterate(ReadLoadCounts, &*cache);
  // Room for the whole trace is made before it, so its first frames stay where they are.
  if (cache->frames.size() + pcs.size() > kMaxLookedUp) cache->frames.clear();
  for (uintptr_t pc : pcs) {
    auto it = cache->frames.find(pc);
    if (it == cache->frames.end()) it = cache->frames.emplace(pc, LookUpNow(pc)).first;
    for (const Frame& frame : it->second) views.push_back({frame.function, frame.file, frame.line});
  }
}

std::vector<Frame> CopiesOf(std::span<const FrameView> views) {
  std::vector<Frame> frames;
  frames.reserve(views.size());
  for (const FrameView& view : views) {
    frames.push_back(Frame{std::string(view.function), std::string(view.file), view.line});
  }
  return frames;
}

std::vector<FrameView> ViewsOf(std::span<const Frame> frames) {
  std::vector<FrameView> views;
  views.reserve(frames.size());
  for (const Frame& frame : frames) views.push_back({frame.function, frame.file, frame.line});
  return views;
}

// Most stacks are shallower than this; deeper ones grow their vectors once or twice.
constexpr size_t kUsualDepth = 64;

std::vector<Frame> LookUp(std::span<const uintptr_t> pcs) {
  std::vector<FrameView> views;
  views.reserve(pcs.size() + kUsualDepth / 4);
  const LookupLock lock;
  LookUpLocked(pcs, views);
  return CopiesOf(views);
}

// The stack a lookup needs. The first one reads the debug information; in the node
// it takes some 20 to 30 KiB, and a program of one's own may nest deeper.
constexpr size_t kLookupRoom = 128 * 1024;
// The stack the walk of a thread's stack needs, with the unwinder's frame states.
constexpr size_t kWalkRoom = 8 * 1024;
// The stack of the thread that looks up for a thread short of room.
constexpr size_t kLookupThreadStack = 1024 * 1024;

// Below this much room the main thread's stack limit is read again.
constexpr size_t kRecheckRoom = 1024 * 1024;

// The usable range of the calling thread's stack, [low, high); {0, 0} when unknown.
struct StackRange {
  uintptr_t low = 0, high = 0;
};

// The main thread's stack grows down from the top of its mapping, where the kernel put
// the path the program was started by, as far as the stack limit lets it.
StackRange MainThreadStack() {
  const char* path = StartedAs();
  rlimit limit{};
  if (path == nullptr || ::getrlimit(RLIMIT_STACK, &limit) != 0) return {};
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t high =
      (reinterpret_cast<uintptr_t>(path) + std::strlen(path) + 1 + page - 1) & ~(page - 1);
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= high) return {1, high};
  return {high - static_cast<uintptr_t>(limit.rlim_cur), high};
}

StackRange ThreadStack() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return {};
  void* addr = nullptr;
  size_t size = 0;
  const int got = ::pthread_attr_getstack(&attr, &addr, &size);
  ::pthread_attr_destroy(&attr);
  if (got != 0) return {};
  return {reinterpret_cast<uintptr_t>(addr), reinterpret_cast<uintptr_t>(addr) + size};
}

// How many bytes of stack the calling thread has left below `sp`, or 0 when that is
// not known: on a signal stack, say, or a stack of its own making.
__attribute__((noinline)) size_t StackRoom() {
  // A thread's stack stays where it is; the main thread's limit may change.
  static thread_local int kind __attribute__((tls_model("initial-exec"))) = 0;  // 1 main, 2 other
  static thread_local StackRange range __attribute__((tls_model("initial-exec")));
  if (kind == 0) {
    kind = ::gettid() == ::getpid() ? 1 : 2;
    range = kind == 1 ? MainThreadStack() : ThreadStack();
  }
  const auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // The main thread's limit is read again only when it matters: the room left is a
  // small part of what a stack usually has, and the limit may have been lowered.
  if (kind == 1 && (sp <= range.low || sp - range.low < kRecheckRoom)) range = MainThreadStack();
  const StackRange r = range;
  if (sp <= r.low || sp >= r.high) {
    stack_t signal_stack{};
    if (::sigaltstack(nullptr, &signal_stack) == 0 && (signal_stack.ss_flags & SS_ONSTACK) != 0) {
      const auto low = reinterpret_cast<uintptr_t>(signal_stack.ss_sp);
      if (sp > low && sp < low + signal_stack.ss_size) return sp - low;
    }
    return 0;
  }
  return sp - r.low;
}

// A frame of which only the address is known: "0x...", and the object it lies in with
// the offset into it, for a reader with the object's debug information.
Frame AddressFrame(uintptr_t pc) {
  char text[64];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, pc);
  Frame frame{text, "??", 0};
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname != nullptr) {
    std::snprintf(text, sizeof text, "+0x%" PRIxPTR,
                  pc - reinterpret_cast<uintptr_t>(info.dli_fbase));
    frame.file = info.dli_fname[0] == '/' || TheExecutable().path.empty() ? info.dli_fname
                                                                          : TheExecutable().path;
    frame.file += text;
  }
  return frame;
}

struct LookupRequest {
  std::span<const uintptr_t> pcs;
  std::vector<Frame> frames;
  bool done = false;
};

void* LookUpFor(void* arg) {
  auto* request = static_cast<LookupRequest*>(arg);
  try {
    request->frames = LookUp(request->pcs);
    request->done = true;
  } catch (...) {
  }
  return nullptr;
}

// Looks `pcs` up on a thread of its own whose stack is known to suffice, when the
// caller's may not. Without a thread to be had, the frames are the addresses alone.
std::vector<Frame> LookUpElsewhere(std::span<const uintptr_t> pcs) {
  LookupRequest request{pcs, {}, false};
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) == 0) {
    ::pthread_attr_setstacksize(&attr, kLookupThreadStack);
    // The thread takes no signal of the process's but the dump's, so that a dump
    // taken meanwhile shows it.
    sigset_t all, old;
    sigfillset(&all);
    sigdelset(&all, ThreadDumpSignal());
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    const bool started = ::pthread_create(&thread, &attr, LookUpFor, &request) == 0;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::pthread_attr_destroy(&attr);
    if (started) ::pthread_join(thread, nullptr);
  }
  if (request.done) return std::move(request.frames);
  std::vector<Frame> frames;
  for (uintptr_t pc : pcs) frames.push_back(AddressFrame(pc));
  return frames;
}

struct Walk {
  int skip;
  std::vector<uintptr_t> pcs;  // the address of each call
};

_Unwind_Reason_Code OnWalkFrame(_Unwind_Context* context, void* data) {
  auto* walk = static_cast<Walk*>(data);
  int before_insn = 0;
  uintptr_t pc = _Unwind_GetIPInfo(context, &before_insn);
  if (pc == 0) return _URC_NO_REASON;
  if (walk->skip > 0) {
    --walk->skip;
    return _URC_NO_REASON;
  }
  walk->pcs.push_back(before_insn != 0 ? pc : pc - 1);
  return _URC_NO_REASON;
}

// Walks the calling thread's stack, leaving out `skip` frames above the caller of the
// function this is inlined into, and that function's own frame.
__attribute__((always_inline)) inline std::vector<uintptr_t> WalkHere(int skip) {
  Walk walk{skip + 1, {}};
  walk.pcs.reserve(kUsualDepth);
  _Unwind_Backtrace(OnWalkFrame, &walk);
  return std::move(walk.pcs);
}

// Whether the calling thread may look up where it is, and whether it may walk at all.
enum class Room { kLookUp, kWalkOnly, kNone };

Room RoomHere() {
  const size_t room = StackRoom();
  if (room != 0 && room < kWalkRoom) return Room::kNone;
  // Short of room to look up here, or to make the symbolizer: the lookup is elsewhere.
  return room == 0 || room < kLookupRoom ? Room::kWalkOnly : Room::kLookUp;
}

template <typename Frames>
void AppendAll(std::string& out, std::span<const Frames> frames) {
  size_t size = out.size();
  for (const Frames& frame : frames) size += frame.function.size() + frame.file.size() + 16;
  out.reserve(size);
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) out += '\n';
    out += frames[i].function;
    out += "\n\t";
    out += frames[i].file;
    out += ':';
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, frames[i].line).ptr;
    out.append(digits, end);
  }
}

}  // namespace

__attribute__((noinline)) std::vector<Frame> CaptureStack(int skip) {
  const Room room = RoomHere();
  if (room == Room::kNone) return {};
  if (room == Room::kWalkOnly) return LookUpElsewhere(WalkHere(skip));
  if (State() == nullptr) return {};
  return LookUp(WalkHere(skip));
}

__attribute__((noinline)) void VisitStack(int skip, void (*use)(std::span<const FrameView>, void*),
                                          void* context) {
  const Room room = RoomHere();
  if (room == Room::kNone || (room == Room::kLookUp && State() == nullptr)) {
    use({}, context);
  } else if (room == Room::kWalkOnly) {
    const std::vector<Frame> frames = LookUpElsewhere(WalkHere(skip));
    use(ViewsOf(frames), context);
  } else {
    const std::vector<uintptr_t> pcs = WalkHere(skip);
    std::vector<FrameView> views;
    views.reserve(pcs.size() + kUsualDepth / 4);
    const LookupLock lock;
    LookUpLocked(pcs, views);
    use(views, context);
  }
}

namespace {

// The calls that return addresses stand for: each is the byte before.
std::vector<uintptr_t> CallsBefore(std::span<const uintptr_t> pcs) {
  std::vector<uintptr_t> calls(pcs.begin(), pcs.end());
  for (uintptr_t& pc : calls) --pc;
  return calls;
}

}  // namespace

std::vector<Frame> Symbolize(std::span<const uintptr_t> pcs) {
  const std::vector<uintptr_t> calls = CallsBefore(pcs);
  return RoomHere() == Room::kLookUp ? LookUp(calls) : LookUpElsewhere(calls);
}

void AppendSymbolized(std::string& out, std::span<const uintptr_t> pcs) {
  const std::vector<uintptr_t> calls = CallsBefore(pcs);
  if (RoomHere() != Room::kLookUp) {
    AppendFrames(out, LookUpElsewhere(calls));
    return;
  }
  std::vector<FrameView> views;
  views.reserve(calls.size() + kUsualDepth / 4);
  const LookupLock lock;
  LookUpLocked(calls, views);
  AppendFrames(out, views);
}

void AppendFrames(std::string& out, std::span<const Frame> frames) { AppendAll(out, frames); }

void AppendFrames(std::string& out, std::span<const FrameView> frames) { AppendAll(out, frames); }

__attribute__((noinline)) std::string StackTrace(int skip) {
  std::vector<Frame> frames = CaptureStack(skip + 1);
  if (!frames.empty()) frames.pop_back();  // the thread's outermost frame
  std::string out;
  AppendFrames(out, frames);
  return out;
}

}  // namespace node::base
