// What the fault tests do to the programs they start: set-ups run in the child just
// before exec (a signal mask, a resource limit, another standard output), and the
// checks they share on what the child wrote.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <node/tests/support/process.h>

namespace node::testing {

// A set-up that blocks `sigs` in the signal mask the program inherits.
std::function<void()> Blocking(std::vector<int> sigs);
// A set-up that sets both limits of `resource` to `limit`.
std::function<void()> Limiting(int resource, rlim_t limit);
// A set-up that leaves at most `limit` descriptors, the three standard ones among
// them: what the test runner left open is closed first.
std::function<void()> FewDescriptors(rlim_t limit);
// A set-up that makes `fd` standard output, or closes it when `fd` is negative.
std::function<void()> StdoutTo(int fd);

// Options with standard error as `err` and `in_child` run before exec.
Process::Options WithChild(Stderr err, std::function<void()> in_child);

// Waits until `node`, started on a valid configuration, catches its exit signals;
// a fatal test failure when it never does.
void StartNode(Process& node);

// The lines of `text`, which must end with a line feed: a test failure when the
// last entry is cut.
std::vector<std::string_view> WholeLines(std::string_view text);

// The whole content of the file at `path`; empty when it can't be read.
std::string FileText(const std::string& path);

}  // namespace node::testing
