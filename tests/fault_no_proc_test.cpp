// A node without /proc, as in a container or a chroot that has none: an empty file
// system is mounted over it in a mount namespace of the child's own (in a user
// namespace too when the tests do not run as root). Stack traces and the all-thread
// dump must still name their frames. Each test records what it checked
// (RecordProperty), for docs/RELIABILITY.md.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <node/tests/support/process.h>
#include <node/tests/support/sanitizer.h>

namespace node::testing {
namespace {

using namespace std::chrono_literals;

// The status a child ends with when it can't hide /proc; its reason is on standard error.
constexpr int kNoNamespace = 77;

[[noreturn]] void CantHide(const char* what) {
  const std::string text = std::string("no namespace: ") + what + ": " + std::strerror(errno);
  static_cast<void>(::write(STDERR_FILENO, text.data(), text.size()));
  ::_exit(kNoNamespace);
}

void WriteFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    CantHide(path);
  }
  ::close(fd);
}

// Runs in the child before exec: a mount namespace of its own, mounts kept from the
// parent's, and an empty tmpfs over /proc.
void HideProc() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) CantHide("unshare");
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) CantHide("unshare");
    WriteFile("/proc/self/setgroups", "deny");
    WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) CantHide("private /");
  if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) CantHide("mount tmpfs on /proc");
}

Process::Options WithoutProc() {
  Process::Options opts;
  opts.in_child = HideProc;
  return opts;
}

#define SKIP_WITHOUT_NAMESPACE(process, status)                                      \
  if ((status) == kNoNamespace && (process).err().rfind("no namespace: ", 0) == 0) { \
    GTEST_SKIP() << (process).err();                                                 \
  }

// The fatal entry of a start-up without its configuration file keeps its frames: the
// program's file is found by the path it was started by.
TEST(FaultNoProc, FatalEntryHasItsStackTrace) {
  if (kAddressSanitizer || kThreadSanitizer) GTEST_SKIP() << "the sanitizer's run time needs /proc";
  Process node(NODE_BINARY, {"-c", "/nonexistent/config.yml"}, WithoutProc());
  const int status = node.Finish(20s);
  SKIP_WITHOUT_NAMESPACE(node, status);
  EXPECT_EQ(status, 1);
  const std::string& err = node.err();
  EXPECT_NE(err.find("\tcan't open config file\t"), std::string::npos) << err;
  EXPECT_NE(err.find("\nnode::Main("), std::string::npos) << err;
  EXPECT_NE(err.find("/cmd/node/node.cpp:"), std::string::npos) << err;
  EXPECT_NE(err.find("\nmain\n\t"), std::string::npos) << err;
  RecordProperty("runs", 1);
}

// The dump of a hung close: the kernel's list of threads is gone, so it says so and
// shows the threads it reaches without it, the current one and the main thread, each
// with its frames; the panic's stack trace has its frames too.
TEST(FaultNoProc, DumpShowsTheCurrentAndTheMainThread) {
  if (kAddressSanitizer || kThreadSanitizer) GTEST_SKIP() << "the sanitizer's run time needs /proc";
  Process hung(NODE_FAULT_NODE, {"hung-close"}, WithoutProc());
  const int status = hung.Finish(20s);
  SKIP_WITHOUT_NAMESPACE(hung, status);
  EXPECT_EQ(status, 2);
  const std::string& err = hung.err();
  EXPECT_EQ(err.rfind("app.Close timeout\nthreads not listed by the kernel (open /proc/self/task: "
                      "no such file or directory): only the current and the main thread are "
                      "shown\n\nthread ",
                      0),
            0u)
      << err;
  const std::string main = "\nthread " + std::to_string(hung.pid()) + " \"fault_node\"\n";
  const size_t main_at = err.find(main);
  ASSERT_NE(main_at, std::string::npos) << err;
  EXPECT_NE(err.find("\nHangInClose\n\t", main_at), std::string::npos) << err;
  const size_t watchdog_at = err.find(" \"watchdog\" (current)\n");
  ASSERT_NE(watchdog_at, std::string::npos) << err;
  EXPECT_NE(err.find("node::app::stackAllThreads", watchdog_at), std::string::npos) << err;
  const size_t panic_at = err.find("\npanic: app.Close timeout\n\n");
  ASSERT_NE(panic_at, std::string::npos) << err;
  EXPECT_NE(err.find("::Expire(", panic_at), std::string::npos) << err;
  RecordProperty("runs", 1);
}

}  // namespace
}  // namespace node::testing
