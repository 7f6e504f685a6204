// Signals the node did not raise itself, sent by another process of the same user:
// a dump signal with a forged sender, a flood of SIGALRM while the shutdown runs, a
// stop that outlasts the deadlines. None of them may end the node by anything but
// its own status. Figures recorded (RecordProperty) for docs/RELIABILITY.md.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include <node/base/thread_dump.h>
#include <node/tests/support/configs.h>
#include <node/tests/support/faults.h>
#include <node/tests/support/process.h>
#include <node/tests/support/sanitizer.h>
#include <node/tests/support/temp_dir.h>

namespace node::testing {
namespace {

using namespace std::chrono_literals;

// The dump signal queued to this thread from a child process, as a thread-directed
// and as a process-directed signal, claiming to come from this process and carrying
// `value` as the slot to fill. Returns how many the kernel accepted.
int QueueForgedDumpSignals(void* value) {
  const pid_t self = ::getpid();
  const pid_t tid = ::gettid();
  const pid_t child = ::fork();
  if (child == 0) {
    int sent = 0;
    for (int code : {SI_QUEUE, SI_TKILL, SI_USER}) {
      siginfo_t info{};
      info.si_signo = node::base::ThreadDumpSignal();
      info.si_code = code;
      info.si_pid = self;
      info.si_uid = ::getuid();
      info.si_value.sival_ptr = value;
      sent += ::syscall(SYS_rt_tgsigqueueinfo, self, tid, info.si_signo, &info) == 0;
      sent += ::syscall(SYS_rt_sigqueueinfo, self, info.si_signo, &info) == 0;
    }
    ::_exit(sent);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(FaultSignals, ForgedDumpSignalFromAnotherProcessIsIgnored) {
  // The handler is installed by the first capture.
  std::string buf(1 << 16, '\0');
  ASSERT_GT(node::base::CaptureAllThreads(buf), 0u);

  sigset_t dump;
  sigemptyset(&dump);
  sigaddset(&dump, node::base::ThreadDumpSignal());
  int accepted = 0;
  for (std::uintptr_t value : {std::uintptr_t{1}, std::uintptr_t{0xdead0000}, ~std::uintptr_t{0}}) {
    // Held pending until they are all queued, then taken here, on unblocking.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &dump, nullptr), 0);
    const int sent = QueueForgedDumpSignals(reinterpret_cast<void*>(value));
    ASSERT_GT(sent, 0);
    accepted += sent;
    ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &dump, nullptr), 0);
  }
  // Still alive, and a capture still works.
  EXPECT_GT(node::base::CaptureAllThreads(buf), 0u);
  RecordProperty("signals", accepted);
}

// Whether signal `sig` is pending for the whole of process `pid` (its shared pending
// set in /proc); false once the process has ended.
bool SharedPending(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return false;
    if (line.rfind("ShdPnd:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
    }
  }
  return false;
}

// The dump signal sent from outside to a node that has taken no dump yet, as `kill`
// sends it: ignored like a forged one, and the node still shuts down in order.
TEST(FaultSignals, DumpSignalBeforeAnyDumpIsIgnored) {
  TempDir dir;
  const std::string config = dir.Write("config.yml", kOneAddressConfig);
  Process node({NODE_BINARY, "-c", config});
  StartNode(node);
  const int sig = node::base::ThreadDumpSignal();
  ASSERT_EQ(::kill(node.pid(), sig), 0);
  // Taken (or the node ended by it) before the exit signal is sent.
  for (int i = 0; i < 20000 && SharedPending(node.pid(), sig); ++i) ::usleep(1000);
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Finish(20s), 0) << node.err();
  EXPECT_NE(node.err().find("all components have been closed"), std::string::npos) << node.err();
}

// Opens the writing end of `fifo` once its reader has opened it (waits up to 20 s).
int OpenWriterOnceRead(const std::string& fifo) {
  for (int i = 0; i < 20000; ++i) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    ::usleep(1000);
  }
  return -1;
}

// While the components close, another process sends SIGALRM without pause: the
// shutdown's deadline takes each in turn, and the node shuts down in order.
TEST(FaultSignals, AlarmFloodDuringTheShutdownChangesNothing) {
  TempDir dir;
  const std::string config = dir.Write("config.yml", kOneAddressConfig);
  const std::string fifo = dir.path() + "/close.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Process node({NODE_FAULT_NODE, "held-close", fifo, "-c", config});
  StartNode(node);
  node.Signal(SIGTERM);
  // The component's Close has opened the FIFO: the shutdown and its deadline are on.
  const int writer = OpenWriterOnceRead(fifo);
  ASSERT_GE(writer, 0) << "the component's Close never began";
  constexpr int kSenders = 2;
  constexpr int kEach = 100000;
  std::thread senders[kSenders];
  for (std::thread& sender : senders) {
    sender = std::thread([pid = node.pid()] {
      for (int i = 0; i < kEach; ++i) ::kill(pid, SIGALRM);
    });
  }
  for (std::thread& sender : senders) sender.join();
  ::close(writer);
  EXPECT_EQ(node.Finish(30s), 0) << node.err();
  EXPECT_NE(node.err().find("all components have been closed"), std::string::npos) << node.err();
  RecordProperty("signals", kSenders * kEach);
}

// The state letter of process `pid` in /proc, or 0.
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// A process stopped while both a close watchdog and a later process deadline run, and
// continued after both have passed: the watchdog's report, dump and panic come out
// whole before anything ends the process.
TEST(FaultSignals, StopPastTheDeadlinesLeavesTheWatchdogReportWhole) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer defers the deadline's handler";
  Process stopped({NODE_FAULT_NODE, "stopped-close"}, Stderr::kPipe);
  for (int i = 0; i < 20000 && ProcessState(stopped.pid()) != 'T'; ++i) ::usleep(1000);
  ASSERT_EQ(ProcessState(stopped.pid()), 'T') << "it never stopped";
  // Both deadlines (200 and 300 ms after they were armed, before the stop) pass.
  std::this_thread::sleep_for(1s);
  stopped.Signal(SIGCONT);
  EXPECT_EQ(stopped.Finish(20s), 2);
  const std::string& err = stopped.err();
  EXPECT_EQ(err.rfind("app.Close timeout\n", 0), 0u) << err;
  EXPECT_NE(err.find("\nthread " + std::to_string(stopped.pid()) + " \"fault_node\""),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\npanic: app.Close timeout\n\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("shutdown timeout"), std::string::npos) << err;
  RecordProperty("signals", 2);
}

}  // namespace
}  // namespace node::testing
