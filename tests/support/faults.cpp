/*
 * Builds callables that change a child's signal mask, limits or descriptors, and offers helpers to
 * start a node and read its output. Each builder only captures its arguments; nothing changes
 * until the callable runs, which WithChild arranges by storing it in the options.
 */
#include <node/tests/support/faults.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

#include <node/tests/support/log_entries.h>

namespace node::testing {

using namespace std::chrono_literals;

std::function<void()> Blocking(std::vector<int> sigs) {
  return [sigs = std::move(sigs)] {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : sigs) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
  };
}

std::function<void()> Limiting(int resource, rlim_t limit) {
  return [resource, limit] {
    // Soft and hard limit are both set, so an unprivileged program can't raise the soft one again.
    const rlimit value{limit, limit};
    ::setrlimit(resource, &value);
  };
}

std::function<void()> FewDescriptors(rlim_t limit) {
  return [limit] {
    ::close_range(3, ~0U, 0);
    // Lowering the limit closes nothing already open, hence the close_range first. A limit of 10
    // leaves numbers 3 to 9 free.
    Limiting(RLIMIT_NOFILE, limit)();
  };
}

std::function<void()> StdoutTo(int fd) {
  return [fd] { fd < 0 ? ::close(1) : ::dup2(fd, 1); };
}

Process::Options WithChild(Stderr err, std::function<void()> in_child) {
  Process::Options opts;
  opts.err = err;
  opts.in_child = std::move(in_child);
  return opts;
}

void StartNode(Process& node) {
  ASSERT_GT(node.pid(), 0);
  ASSERT_TRUE(node.WaitForCaught(SIGTERM, 20s)) << "the node never installed its signal handling";
}

std::vector<std::string_view> WholeLines(std::string_view text) {
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last entry is cut";
  return Lines(text);
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace node::testing
