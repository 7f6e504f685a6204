#include <node/base/thread_dump.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <node/base/descriptor.h>
#include <node/base/errno_text.h>
#include <node/base/monotonic.h>
#include <node/base/no_destructor.h>
#include <node/base/stack_trace.h>

namespace node::base {
namespace {

constexpr int kMaxFrames = 128;
// How long the other threads have, together, to record their stacks.
constexpr std::chrono::milliseconds kAnswerWait{200};
// Extra time for a thread whose handler is already recording when kAnswerWait ends.
constexpr std::chrono::milliseconds kRecordingGrace{100};

// A stack as the unwinder walks it, innermost first.
struct RawStack {
  int depth = 0;
  bool complete = false;  // the walk reached the thread's outermost frame
  std::uintptr_t pcs[kMaxFrames];
  bool exact[kMaxFrames];  // the pc is the interrupted instruction, not a return address
};

enum SlotState : int { kWaiting, kRecording, kRecorded, kAbandoned };

// Where one interrupted thread records its stack. Only that thread's handler writes
// it, between claiming it (kWaiting -> kRecording) and publishing it (kRecorded);
// the capturing thread reads the stack only after it has seen kRecorded, and gives
// a slot up by moving it from kWaiting to kAbandoned, after which no handler
// touches its stack.
struct Slot {
  pid_t tid = 0;
  std::atomic<int> state{kWaiting};
  std::uintptr_t interrupted = 0;  // the pc where the signal found the thread
  char name[16];                   // the thread's name, as it tells it
  RawStack stack;
};

_Unwind_Reason_Code OnUnwindFrame(_Unwind_Context* context, void* arg) {
  auto* stack = static_cast<RawStack*>(arg);
  if (stack->depth == kMaxFrames) return _URC_NORMAL_STOP;
  int before_insn = 0;
  const std::uintptr_t pc = _Unwind_GetIPInfo(context, &before_insn);
  if (pc == 0) return _URC_NO_REASON;
  stack->pcs[stack->depth] = pc;
  stack->exact[stack->depth] = before_insn != 0;
  ++stack->depth;
  return _URC_NO_REASON;
}

// Walks the calling thread's stack into `stack`, its first frame being Unwind's own.
// Neither allocates nor locks: the unwinder finds each frame's unwind table through
// _dl_find_object, which is lock-free, and keeps its state on the stack.
__attribute__((noinline)) void Unwind(RawStack& stack) {
  stack.depth = 0;
  stack.complete = _Unwind_Backtrace(OnUnwindFrame, &stack) == _URC_END_OF_STACK;
}

// The slots of one capture, indexed like its sorted thread ids.
struct Capture {
  std::unique_ptr<Slot[]> slots;
  std::size_t count = 0;
};

// The capture in progress, where the handler finds its thread's slot, and how many
// handlers may be looking at it. The capture withdraws it, then waits for the count
// to fall to 0 before it frees the slots (both sequentially consistent, so a handler
// either sees the withdrawal or is counted).
std::atomic<const Capture*> g_current{nullptr};
std::atomic<int> g_handlers_in{0};

// The slot of thread `tid` in `capture`, or nullptr.
Slot* FindSlot(const Capture& capture, pid_t tid) {
  Slot* const begin = capture.slots.get();
  Slot* const end = begin + capture.count;
  Slot* const at =
      std::lower_bound(begin, end, tid, [](const Slot& slot, pid_t t) { return slot.tid < t; });
  return at != end && at->tid == tid ? at : nullptr;
}

void OnDumpSignal(int, siginfo_t* info, void* ucontext) {
  const int saved_errno = errno;
  // Only requests this process sent itself with tgkill: the kernel fills in the
  // sender's pid for SI_TKILL and lets no other process claim that code, so nothing
  // sent from outside is acted on, and the signal carries no value to trust; the
  // thread finds its slot by its own id.
  if (info->si_code == SI_TKILL && info->si_pid == ::getpid()) {
    g_handlers_in.fetch_add(1);
    const Capture* capture = g_current.load();
    Slot* slot = capture != nullptr ? FindSlot(*capture, ::gettid()) : nullptr;
    int expected = kWaiting;
    // The acquire load pairs with the release that published the slot's fields.
    if (slot != nullptr && slot->state.load(std::memory_order_acquire) == kWaiting &&
        slot->state.compare_exchange_strong(expected, kRecording, std::memory_order_acquire)) {
#if defined(__x86_64__)
      const auto* uc = static_cast<const ucontext_t*>(ucontext);
      slot->interrupted = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#else
      (void)ucontext;
#endif
      Unwind(slot->stack);
      // A system call, so the name needs no /proc; the kernel ends it with a NUL.
      if (::prctl(PR_GET_NAME, slot->name) != 0) slot->name[0] = '\0';
      slot->state.store(kRecorded, std::memory_order_release);
    }
    g_handlers_in.fetch_sub(1);
  }
  errno = saved_errno;
}

int Signal() { return SIGRTMIN + 5; }

void InstallHandler() {
  struct sigaction action {};
  action.sa_sigaction = OnDumpSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(Signal(), &action, nullptr);
}

// Sends the dump signal to thread `tid` of this process.
bool Interrupt(pid_t tid) { return ::syscall(SYS_tgkill, ::getpid(), tid, Signal()) == 0; }

// The threads of the process, in the order of their ids, from the kernel's list. When
// that can't be read (no /proc), those the capture reaches without it: the caller and
// the main thread; `error` is then the error of opening the list, else 0.
std::vector<pid_t> ListThreads(pid_t self, int& error) {
  std::vector<pid_t> tids;
  error = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) {
    error = errno;
    tids.push_back(self);
    // The main thread's id is the process's.
    if (::getpid() != self) tids.push_back(::getpid());
  } else {
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long tid = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && tid > 0) tids.push_back(static_cast<pid_t>(tid));
    }
    ::closedir(dir);
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

// The text of /proc/self/task/TID/NAME without its final line feed; empty when it
// can't be read.
std::string ReadTaskFile(pid_t tid, const char* name) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/" + name;
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::string();
  char text[2048];  // enough for the status file up to its signal masks
  ssize_t n;
  do {
    n = ::read(fd.get(), text, sizeof text);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::string();
  std::string result(text, static_cast<std::size_t>(n));
  if (result.back() == '\n') result.pop_back();
  return result;
}

// /proc/self/task/TID/syscall, which the process's own user may read only while the
// process is dumpable: one that keeps itself out of core dumps is made dumpable for
// the read alone.
std::string ReadSyscallFile(pid_t tid) {
  const bool undumpable = ::prctl(PR_GET_DUMPABLE) == 0;
  if (undumpable) ::prctl(PR_SET_DUMPABLE, 1);
  std::string text = ReadTaskFile(tid, "syscall");
  if (undumpable) ::prctl(PR_SET_DUMPABLE, 0);
  return text;
}

const char* StateWord(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "uninterruptible";
    case 'T':
      return "stopped";
    case 't':
      return "traced";
    case 'Z':
      return "zombie";
    case 'X':
      return "dead";
    case 'I':
      return "idle";
  }
  return "unknown";
}

// What the kernel tells of a thread that did not answer: the line "state S
// (sleeping), wchan W, syscall N, pc 0x..." (parts it does not tell are left out)
// and the user-space pc, which /proc gives while the thread is blocked. Returns
// the line; `pc` is 0 when there is none.
std::string KernelView(pid_t tid, std::uintptr_t& pc) {
  pc = 0;
  std::string line;
  // The state follows the name, which is in parentheses and may hold any byte.
  const std::string stat = ReadTaskFile(tid, "stat");
  const std::size_t close = stat.rfind(')');
  if (close != std::string::npos && close + 2 < stat.size()) {
    const char state = stat[close + 2];
    line += "state ";
    line += state;
    line += " (";
    line += StateWord(state);
    line += ')';
  }
  const std::string wchan = ReadTaskFile(tid, "wchan");
  if (!wchan.empty() && wchan != "0") {
    if (!line.empty()) line += ", ";
    line += "wchan " + wchan;
  }
  // "NR ARG1..ARG6 SP PC" in a system call, "-1 SP PC" blocked outside one,
  // "running" when it runs.
  const std::string syscall = ReadSyscallFile(tid);
  std::vector<std::string> words;
  for (std::size_t at = 0; at < syscall.size();) {
    const std::size_t end = std::min(syscall.find(' ', at), syscall.size());
    if (end > at) words.push_back(syscall.substr(at, end - at));
    at = end + 1;
  }
  if (words.size() >= 3) {
    if (!line.empty()) line += ", ";
    line += words[0] == "-1" ? std::string("not in a syscall") : "syscall " + words[0];
    pc = static_cast<std::uintptr_t>(std::strtoull(words.back().c_str(), nullptr, 16));
    if (pc != 0) line += ", pc " + words.back();
  }
  return line;
}

// The pcs to symbolise, from the interrupted frame outwards (the handler's own frames
// and the signal trampoline dropped), each in return-address form as Symbolize wants.
std::vector<std::uintptr_t> UsablePcs(const RawStack& stack, std::size_t first,
                                      std::uintptr_t interrupted) {
  std::vector<std::uintptr_t> pcs;
  std::size_t end = static_cast<std::size_t>(stack.depth);
  if (stack.complete && end > first + 1) --end;  // the thread's outermost frame
  for (std::size_t i = first; i < end; ++i) {
    pcs.push_back(stack.exact[i] ? stack.pcs[i] + 1 : stack.pcs[i]);
  }
  if (pcs.empty() && interrupted != 0) pcs.push_back(interrupted + 1);
  return pcs;
}

// Index of the interrupted frame in a stack recorded by the handler.
std::size_t InterruptedFrame(const RawStack& stack, std::uintptr_t interrupted) {
  const std::size_t depth = static_cast<std::size_t>(stack.depth);
  for (std::size_t i = 0; i < depth; ++i) {
    if (stack.exact[i] && stack.pcs[i] == interrupted) return i;
  }
  for (std::size_t i = 0; i < depth; ++i) {
    if (stack.exact[i]) return i;
  }
  return depth;  // not found: fall back to the interrupted pc alone
}

void AppendThread(std::string& out, pid_t tid, std::string_view name, const char* mark,
                  std::span<const std::uintptr_t> pcs, std::string_view view = {}) {
  if (!out.empty()) out += '\n';
  out += "thread ";
  out += std::to_string(tid);
  out += " \"";
  out += name.empty() ? std::string_view("?") : name;
  out += '"';
  out += mark;
  out += '\n';
  if (!view.empty()) {
    out += view;
    out += '\n';
  }
  if (pcs.empty()) return;
  // The symbolizer keeps what each address stands for, so the few places most threads
  // stand in are looked up once however many threads and captures there are.
  AppendSymbolized(out, pcs);
  out += '\n';
}

// A thread that did not answer, described from /proc: its kernel-side state and,
// when blocked, the function its user-space pc stands in.
void AppendSilentThread(std::string& out, pid_t tid) {
  std::uintptr_t pc = 0;
  const std::string view = KernelView(tid, pc);
  // The pc is where the thread resumes, in return-address form as Symbolize wants.
  const std::uintptr_t pcs[] = {pc};
  AppendThread(out, tid, ReadTaskFile(tid, "comm"), " (no answer)",
               pc != 0 ? std::span<const std::uintptr_t>(pcs) : std::span<const std::uintptr_t>(),
               view);
}

// Whether the dump signal is pending for thread `tid` (its SigPnd mask in /proc);
// false when that can't be read.
bool HoldsDumpSignal(pid_t tid) {
  const std::string status = ReadTaskFile(tid, "status");
  const std::size_t at = status.find("\nSigPnd:\t");
  if (at == std::string::npos) return false;
  const unsigned long long pending = std::strtoull(status.c_str() + at + 9, nullptr, 16);
  return (pending >> (Signal() - 1) & 1) != 0;
}

// Waits until `done()` holds, or for `wait` at most.
template <typename Done>
void AwaitUntil(const Done& done, std::chrono::nanoseconds wait) {
  const std::int64_t deadline_ns = MonotonicNs() + wait.count();
  for (;;) {
    if (done() || MonotonicNs() >= deadline_ns) return;
    const timespec pause{0, 200000};
    ::nanosleep(&pause, nullptr);
  }
}

// Waits until no slot of `slots` is in state `pending`, or for `wait` at most.
void AwaitLeaving(std::span<Slot> slots, int pending, std::chrono::nanoseconds wait) {
  AwaitUntil(
      [&] {
        return std::none_of(slots.begin(), slots.end(), [pending](const Slot& slot) {
          return slot.state.load(std::memory_order_acquire) == pending;
        });
      },
      wait);
}

std::mutex capture_mutex;

// Captures that a thread did not answer, or whose handlers were still running when
// the capture was withdrawn: such a thread may still write into its slot, so they
// are kept for the life of the process. Guarded by capture_mutex; never destroyed,
// since a late signal may come during exit.
std::vector<std::unique_ptr<Capture>>& KeptCaptures() {
  static NoDestructor<std::vector<std::unique_ptr<Capture>>> kept;
  return *kept;
}

// Withdraws `capture` from the handler, and frees it once no handler can be in it.
void Withdraw(std::unique_ptr<Capture> capture, bool stragglers) {
  g_current.store(nullptr);
  AwaitUntil([] { return g_handlers_in.load() == 0; }, kRecordingGrace);
  if (stragglers || g_handlers_in.load() != 0) KeptCaptures().push_back(std::move(capture));
}

// How long a thread that did not answer is looked at before it is asked again.
constexpr std::chrono::seconds kUnansweredSpell{10};

// When each thread that did not answer in time was last asked. Guarded by
// capture_mutex.
std::unordered_map<pid_t, std::int64_t>& Unanswered() {
  static NoDestructor<std::unordered_map<pid_t, std::int64_t>> unanswered;
  return *unanswered;
}

// Whether thread `tid` still holds the request of an earlier capture: it blocks the
// signal or is stopped, and another request would only be waited for as long again.
// For a while after it was asked, such a thread is described from /proc at once;
// then it is asked again, since an id may pass to a new thread.
bool StillHoldsARequest(pid_t tid) {
  auto& unanswered = Unanswered();
  const auto at = unanswered.find(tid);
  if (at == unanswered.end()) return false;
  if (MonotonicNs() - at->second < std::chrono::nanoseconds(kUnansweredSpell).count() &&
      HoldsDumpSignal(tid)) {
    return true;
  }
  unanswered.erase(at);
  return false;
}

// The size of a thread's block in the last capture, to judge how many threads the
// next one takes at first. Guarded by capture_mutex.
std::size_t& LastAverage() {
  static std::size_t average = 512;
  return average;
}

// The number of threads of the process, from the kernel; 0 when unknown.
std::size_t ThreadCount() {
  const std::string stat = ReadTaskFile(::getpid(), "stat");
  // The count is the 20th field; the second, the name, is in parentheses and may hold
  // any byte.
  std::size_t at = stat.rfind(')');
  for (int field = 2; field < 20 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  return at == std::string::npos ? 0 : std::strtoull(stat.c_str() + at + 1, nullptr, 10);
}

// How long a list of the threads is used again by the captures that follow it: a
// dump that doubles its buffer captures a dozen times in quick succession, and among
// thousands of threads listing them costs as much as interrupting a good part of them.
constexpr std::chrono::milliseconds kListReuse{100};

// Whether the last capture filled its buffer, so that the next one is likely its
// caller's retry with twice the room. Guarded by capture_mutex.
bool last_filled = false;

// The threads of the process as ListThreads gives them, read again unless the last
// capture, by the same thread, filled its buffer less than 100 ms ago and the
// process still has as many threads (a thread that ended is then skipped as gone;
// one started since would have been missed by a list read a moment earlier as
// well). Guarded by capture_mutex.
const std::vector<pid_t>& RecentList(pid_t self, int& error) {
  static NoDestructor<std::vector<pid_t>> list;
  static std::int64_t listed_ns = 0;
  static int list_error = 0;
  static pid_t listed_by = 0;
  const std::int64_t now = MonotonicNs();
  if (!last_filled || list->empty() || listed_by != self || list_error != 0 ||
      now - listed_ns > std::chrono::nanoseconds(kListReuse).count() ||
      ThreadCount() != list->size()) {
    *list = ListThreads(self, list_error);
    listed_ns = now;
    listed_by = self;
  }
  error = list_error;
  return *list;
}

// One capture: the threads' blocks, in the order of their ids, until the text holds
// `room` bytes; the threads after that are neither interrupted nor symbolised.
class DumpText {
 public:
  DumpText(std::size_t room, const RawStack& self) : room_(room), self_(self) {}

  std::string Take() {
    const pid_t self_tid = ::gettid();
    int list_error = 0;
    const std::vector<pid_t>& tids = RecentList(self_tid, list_error);
    if (list_error != 0) {
      text_ = "threads not listed by the kernel (open /proc/self/task: " + ErrnoText(list_error) +
              "): only the current and the main thread are shown\n";
    }
    std::size_t next = 0;
    while (next < tids.size() && !Full()) {
      // As many threads as the room left holds, judged by the blocks so far.
      const std::size_t average =
          blocks_ == 0 ? LastAverage() : std::max<std::size_t>(1, text_.size() / blocks_);
      const std::size_t want = std::max<std::size_t>(8, (room_ - text_.size()) / average + 1);
      const std::size_t count = std::min(want, tids.size() - next);
      TakeGroup(std::span<const pid_t>(tids.data() + next, count), self_tid);
      next += count;
    }
    if (blocks_ > 0) LastAverage() = std::max<std::size_t>(1, text_.size() / blocks_);
    return std::move(text_);
  }

 private:
  bool Full() const { return text_.size() >= room_; }

  // Interrupts every thread of `tids` (sorted) at once, waits for their answers
  // together, and appends their blocks while there is room.
  void TakeGroup(std::span<const pid_t> tids, pid_t self_tid) {
    auto capture = std::make_unique<Capture>();
    capture->slots = std::make_unique_for_overwrite<Slot[]>(tids.size());
    capture->count = tids.size();
    Slot* const slots = capture->slots.get();
    // 0 once the thread was signalled, else the error of the attempt; -1 for a thread
    // not asked because it still holds an earlier request.
    std::vector<int> send_error(tids.size(), 0);
    for (std::size_t i = 0; i < tids.size(); ++i) {
      slots[i].tid = tids[i];
      const bool ask = tids[i] != self_tid && !StillHoldsARequest(tids[i]);
      if (tids[i] != self_tid && !ask) send_error[i] = -1;
      slots[i].state.store(ask ? kWaiting : kAbandoned, std::memory_order_release);
    }
    g_current.store(capture.get());
    for (std::size_t i = 0; i < tids.size(); ++i) {
      if (slots[i].state.load(std::memory_order_relaxed) != kWaiting) continue;
      if (!Interrupt(tids[i])) {
        send_error[i] = errno;
        slots[i].state.store(kAbandoned);
      }
    }

    std::span<Slot> all(slots, tids.size());
    AwaitLeaving(all, kWaiting, kAnswerWait);
    bool stragglers = false;
    for (std::size_t i = 0; i < tids.size(); ++i) {
      int expected = kWaiting;
      if (all[i].state.compare_exchange_strong(expected, kAbandoned, std::memory_order_acq_rel)) {
        stragglers = true;
        Unanswered()[tids[i]] = MonotonicNs();
      }
    }
    AwaitLeaving(all, kRecording, kRecordingGrace);

    for (std::size_t i = 0; i < tids.size() && !Full(); ++i) {
      if (tids[i] == self_tid) {
        char name[16] = {};
        if (::prctl(PR_GET_NAME, name) != 0) name[0] = '\0';
        // Unwind and CaptureAllThreads.
        AppendThread(text_, tids[i], name, " (current)",
                     UsablePcs(self_, std::min(2, self_.depth), 0));
        ++blocks_;
        continue;
      }
      // Gone between listing and signalling: it has no stack any more.
      if (send_error[i] == ESRCH) continue;
      ++blocks_;
      const Slot& slot = all[i];
      if (send_error[i] != 0 || slot.state.load(std::memory_order_acquire) != kRecorded) {
        stragglers = stragglers || slot.state.load(std::memory_order_acquire) == kRecording;
        AppendSilentThread(text_, tids[i]);
        continue;
      }
      const std::size_t first = InterruptedFrame(slot.stack, slot.interrupted);
      AppendThread(text_, tids[i],
                   std::string_view(slot.name, ::strnlen(slot.name, sizeof slot.name)), "",
                   UsablePcs(slot.stack, first, slot.interrupted));
    }
    Withdraw(std::move(capture), stragglers);
  }

  const std::size_t room_;
  const RawStack& self_;
  std::string text_;
  std::size_t blocks_ = 0;  // threads appended so far
};

}  // namespace

int ThreadDumpSignal() { return Signal(); }

void InstallThreadDumpHandler() {
  static const bool installed = (InstallHandler(), true);
  (void)installed;
}

__attribute__((noinline)) std::size_t CaptureAllThreads(std::span<char> buf) {
  std::lock_guard<std::mutex> lock(capture_mutex);
  InstallThreadDumpHandler();

  // The caller's own stack first. This also runs the unwinder's one-time set-up and
  // binds the functions the handler calls on this thread, never inside a handler.
  RawStack self;
  Unwind(self);

  const std::string text = DumpText(buf.size(), self).Take();
  last_filled = text.size() >= buf.size();
  const std::size_t n = std::min(text.size(), buf.size());
  std::memcpy(buf.data(), text.data(), n);
  return n;
}

void NameThisThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace node::base
