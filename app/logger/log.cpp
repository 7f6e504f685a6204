#include <node/app/logger/log.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include <node/app/logger/console_encoder.h>
#include <node/app/logger/failure_report.h>
#include <node/app/logger/output_lock.h>
#include <node/base/descriptor.h>
#include <node/base/errno_text.h>
#include <node/base/monotonic.h>
#include <node/base/no_destructor.h>
#include <node/base/process_exit.h>
#include <node/base/stack_trace.h>
#include <node/base/wall_clock.h>
#include <node/base/write_all.h>

namespace node::logger {

struct Logger::State {
  State() { Prepare(); }
  // Makes `heads` for the name.
  void Prepare() {
    for (size_t i = 0; i < heads.size(); ++i) heads[i] = LevelAndName(static_cast<Level>(i), name);
  }
  // Every level's text and, past the levels, that of an unknown one.
  static size_t HeadIndex(Level level) {
    return std::min(static_cast<size_t>(level), static_cast<size_t>(Level::kFatal) + 1);
  }

  std::string name;
  std::string members;  // own fields, encoded as members of the field object
  // The text between an entry's time and its caller at each level (LevelAndName).
  std::array<std::string, static_cast<size_t>(Level::kFatal) + 2> heads;
};

namespace {

constexpr int kOutput = STDERR_FILENO;
constexpr Level kMinLevel = Level::kDebug;
// Entries of messages up to kSmallEntry bytes, with the rest of their line up to
// kSmallEntryRest, are encoded on the logging thread's stack.
constexpr size_t kSmallEntry = 2048;
constexpr size_t kSmallEntryRest = 512;
// How long the exit waits on an output that takes no byte of the entry being
// written before it counts the output as stalled.
constexpr std::int64_t kExitStallNs = 2000000000;

// The output and the error output (the facility's own reports) share standard
// error but have a lock each.
struct Output {
  OutputLock out_mu;
  std::mutex err_mu;
};

// Constant-initialised and never destroyed (it has nothing to destroy), so it is
// there for every static constructor and destructor, with no guard to check.
static_assert(std::is_trivially_destructible_v<Output>);
constinit Output the_output;

inline Output& TheOutput() { return the_output; }

// Set on the thread that writes a fatal entry: it keeps the output to the end.
thread_local bool keepsOutput = false;

// While the exit waits: whether the output still takes bytes. The blocked writer
// takes any room at once, so the wait is for room to appear, and an output that
// shows none for kExitStallNs is stalled. A file or /dev/null always has room.
bool OutputProgresses() {
  static std::int64_t last_room = base::MonotonicNs();
  pollfd p{kOutput, POLLOUT, 0};
  if (::poll(&p, 1, 10) != 0) last_room = base::MonotonicNs();
  return base::MonotonicNs() - last_room < kExitStallNs;
}

// The exit's wait for the entry being written (base::ExitProcess): the output lock,
// taken next, ahead of the entries queued for it, and kept, so the entry being
// written is finished and none begins; given up only when the output stalls.
void AwaitEntryBeingWritten() {
  if (keepsOutput) return;
  static_cast<void>(TheOutput().out_mu.LockForExit(OutputProgresses));
}
[[maybe_unused]] const bool kExitWaitSet = (base::SetExitWait(AwaitEntryBeingWritten), true);

// The monotonic origin of the "m=" reading in write-failure reports.
const std::int64_t kProcessStartNs = base::MonotonicNs();

// The local zone's offset at `sec`, looked up at most once per second per thread.
std::int32_t LocalOffset(std::int64_t sec) {
  static thread_local std::int64_t cached_sec __attribute__((tls_model("initial-exec"))) =
      INT64_MIN;
  static thread_local std::int32_t cached_offset __attribute__((tls_model("initial-exec"))) = 0;
  if (sec != cached_sec) {
    cached_offset = static_cast<std::int32_t>(base::LocalTime(sec).offset_sec);
    cached_sec = sec;
  }
  return cached_offset;
}

void Report(std::string_view text) {
  std::lock_guard lock(TheOutput().err_mu);
  static_cast<void>(base::WriteAll(kOutput, text));
  base::Sync(kOutput);
}

void ReportWriteError(const base::WallTime& when, int err) {
  Report(WriteErrorReport(when.sec, when.nsec, base::MonotonicNs() - kProcessStartNs,
                          "write /dev/stderr: " + base::ErrnoText(err)));
}

void ReportNoCaller(const base::WallTime& when) { Report(NoCallerReport(when.sec, when.nsec)); }

struct TraceRequest {
  const Location* where;
  int forwarded;
  std::string* trace;
};

// Formats the frames where the symbolizer keeps them, without copying them out first.
void FormatTrace(std::span<const base::FrameView> frames, void* data) {
  const TraceRequest& request = *static_cast<const TraceRequest*>(data);
  if (!frames.empty()) frames = frames.first(frames.size() - 1);
  frames = frames.subspan(std::min(static_cast<size_t>(request.forwarded), frames.size()));
  if (frames.empty()) return;
  // The frame is placed where the call expression begins, as in the line.
  base::FrameView first = frames[0];
  if (request.where->line() != 0 && first.file == request.where->file()) {
    first.line = static_cast<int>(request.where->line());
  }
  base::AppendFrames(*request.trace, std::span(&first, 1));
  if (frames.size() > 1) {
    *request.trace += '\n';
    base::AppendFrames(*request.trace, frames.subspan(1));
  }
}

// The stack trace of the logging call's thread, outermost frame left out. Its first
// frame is the function that called the logging operation, or, for a message passed
// on by `forwarded` wrappers, the function that many frames further out, where the
// message was made; either way the place `where` that the caller element shows.
// WriteTraced's frame and the level operation's are skipped.
__attribute__((noinline)) std::string CaptureTrace(const Location& where, int forwarded) {
  std::string trace;
  TraceRequest request{&where, forwarded, &trace};
  base::VisitStack(3, FormatTrace, &request);
  return trace;
}

// Encodes `entry` and writes it whole under the output lock; a fatal entry then ends
// the process. A frame of its own, apart from the capture of the stack trace, so the
// entry's buffer takes no room from a capture on a small stack.
__attribute__((noinline)) void WriteEntry(Level level, const Entry& entry,
                                          const base::WallTime& now) {
  // The common entry is encoded into a buffer on this thread's stack. A message too
  // long for it (a configuration dump) is handed to the output from where it is,
  // between the encoded text before and after it, rather than copied into the entry;
  // an entry whose other parts are too long for it gets a buffer of its own, left
  // uninitialised since the encoder writes every byte it hands on.
  char small[kSmallEntry + kSmallEntryRest];
  const size_t whole_bound = MaxEncodedSize(entry);
  const bool message_apart = whole_bound > sizeof small && !entry.message.empty();
  const size_t bound = whole_bound - (message_apart ? entry.message.size() : 0);
  std::unique_ptr<char[]> large;
  char* buffer = small;
  if (bound > sizeof small) {
    large = std::make_unique_for_overwrite<char[]>(bound);
    buffer = large.get();
  }
  std::string_view pieces[3];
  size_t piece_count = 1;
  if (message_apart) {
    size_t message_at = 0;
    const size_t size = EncodeEntryAround(buffer, entry, &message_at);
    pieces[0] = std::string_view(buffer, message_at);
    pieces[1] = entry.message;
    pieces[2] = std::string_view(buffer + message_at, size - message_at);
    piece_count = 3;
  } else {
    pieces[0] = std::string_view(buffer, EncodeEntry(buffer, bound, entry));
  }

  int err;
  {
    std::lock_guard lock(TheOutput().out_mu);
    err = piece_count == 1
              ? base::WriteAll(kOutput, pieces[0])
              : base::WriteAll(kOutput, std::span<const std::string_view>(pieces, piece_count));
    if (level == Level::kFatal) {
      // The lock is kept to the end, so no entry that another thread begins after
      // this one is cut by the exit.
      base::Sync(kOutput);
      if (err != 0) ReportWriteError(now, err);
      keepsOutput = true;
      base::ExitProcess(1);
    }
  }
  if (err != 0) ReportWriteError(now, err);
}

}  // namespace

const Logger& DefaultLogger() {
  static const base::NoDestructor<Logger> root(Logger(std::make_shared<const Logger::State>()));
  return *root;
}

Logger NewNamed(std::string_view name, Fields fields) {
  return DefaultLogger().Named(name).With(fields);
}

const Logger& ModuleLogger::Make() const {
  // Made once and never destroyed; a thread that loses the race to publish its
  // handle uses the winner's.
  auto* made = new Logger(NewNamed(name_ != nullptr ? name_ : ""));
  const Logger* expected = nullptr;
  if (logger_.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
    return *made;
  }
  delete made;
  return *expected;
}

namespace {

// The state a handle logs with: its own, or, for a handle without one
// (default-constructed, or read before its initialiser ran), the base logger's: no
// name and no fields. `State` is the handle's own, which only its members name.
template <class State>
const State& EmptyState() {
  static const base::NoDestructor<State> none;
  return *none;
}
template <class State>
const State& StateOf(const std::shared_ptr<const State>& state) {
  return state != nullptr ? *state : EmptyState<State>();
}

}  // namespace

Logger Logger::Named(std::string_view name) const {
  if (name.empty()) return *this;
  auto state = std::make_shared<State>(StateOf(state_));
  if (state->name.empty()) {
    state->name = name;
  } else {
    state->name += '.';
    state->name += name;
  }
  state->Prepare();
  return Logger(std::move(state));
}

Logger Logger::With(Fields fields) const {
  if (fields.size() == 0) return *this;
  auto state = std::make_shared<State>(StateOf(state_));
  for (const Field& f : fields) {
    if (!state->members.empty()) state->members += ", ";
    AppendMember(state->members, f);
  }
  return Logger(std::move(state));
}

const std::string& Logger::Name() const& { return StateOf(state_).name; }

namespace {

// Writes the `size` bytes of `entry` whole under the output lock; 0 or the errno of
// the failure.
inline int WriteLocked(const char* entry, size_t size) {
  std::lock_guard lock(TheOutput().out_mu);
  return base::WriteAll(kOutput, std::string_view(entry, size));
}

// The parts of an entry that every level has: all but the stack trace.
inline Entry EntryOf(const base::WallTime& now, std::string_view head, std::string_view members,
                     const Message& message, Fields fields, const Location& call) {
  // The caller is the logging call, unless wrappers passed on a message made further out.
  const Location& where = message.forwarded > 0 ? message.where : call;
  // Every member given, so that none is first cleared and then set.
  return Entry{EntryTime{now.sec, now.nsec, LocalOffset(now.sec)},
               head,
               where.line() != 0 && where.file()[0] != '\0',
               where.short_file(),
               where.line(),
               message.text.view(),
               members,
               fields.span(),
               std::string_view()};
}

}  // namespace

// An entry below warning level: encoded on this thread's stack and written here, in
// the logging operation's own frame, unless it lacks a caller or may not fit.
__attribute__((always_inline)) inline void Logger::Write(Level level, const Message& message,
                                                         Fields fields,
                                                         const Location& call) const {
  if (level < kMinLevel) return;
  const base::WallTime now = base::WallNow();
  const State& state = StateOf(state_);
  const Entry entry =
      EntryOf(now, state.heads[State::HeadIndex(level)], state.members, message, fields, call);
  if (__builtin_expect(entry.has_caller, 1)) {
    char buffer[kSmallEntry + kSmallEntryRest];
    const size_t size = EncodeEntry(buffer, sizeof buffer, entry);
    if (__builtin_expect(size != 0, 1)) {
      if (const int err = WriteLocked(buffer, size)) ReportWriteError(now, err);
      return;
    }
  } else {
    ReportNoCaller(now);
  }
  WriteEntry(level, entry, now);
}

// An entry at warning level and above, with its stack trace, or at any level
// through Log.
__attribute__((noinline)) void Logger::WriteTraced(Level level, const Message& message,
                                                   Fields fields, const Location& call) const {
  if (level < kMinLevel) return;
  const base::WallTime now = base::WallNow();
  const State& state = StateOf(state_);
  Entry entry =
      EntryOf(now, state.heads[State::HeadIndex(level)], state.members, message, fields, call);
  std::string trace;
  if (!entry.has_caller) {
    ReportNoCaller(now);
  } else if (level >= Level::kWarn) {
    trace = CaptureTrace(message.forwarded > 0 ? message.where : call, message.forwarded);
    entry.stack = trace;
  }
  WriteEntry(level, entry, now);
}

__attribute__((noinline)) void Logger::Debug(Message message, Fields fields, Location call) const {
  Write(Level::kDebug, message, fields, call);
}
__attribute__((noinline)) void Logger::Info(Message message, Fields fields, Location call) const {
  Write(Level::kInfo, message, fields, call);
}
__attribute__((noinline)) void Logger::Warn(Message message, Fields fields, Location call) const {
  WriteTraced(Level::kWarn, message, fields, call);
}
__attribute__((noinline)) void Logger::Error(Message message, Fields fields, Location call) const {
  WriteTraced(Level::kError, message, fields, call);
}
__attribute__((noinline)) void Logger::Fatal(Message message, Fields fields, Location call) const {
  WriteTraced(Level::kFatal, message, fields, call);
  base::ExitProcess(1);  // not reached: WriteEntry ends the process for a fatal entry
}

__attribute__((noinline)) void Logger::Log(Level level, Message message, Fields fields,
                                           Location call) const {
  if (level < Level::kWarn) {
    Write(level, message, fields, call);
  } else {
    WriteTraced(level, message, fields, call);
  }
}

void ExitProcess(int status) { base::ExitProcess(status); }

}  // namespace node::logger
