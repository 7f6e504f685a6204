// StderrCapture: what the process writes to standard error, read back by a test of
// a component that logs. Test code: it lives in node::testing, a library of its own,
// which no product library links.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include <node/base/build_mode.h>

namespace node::base {
class Redirection;
}

namespace node::testing {

// Captures what the process writes to standard error, where every logger writes its
// entries, for the capture's lifetime: a test of a component that logs creates one,
// runs the component and reads the lines back.
//
//   node::testing::StderrCapture err;
//   ASSERT_FALSE(component.Run(ctx));
//   EXPECT_EQ(err.Lines("\theartbeat started\t").size(), 1u);
//
// The constructor points descriptor 2 at an in-memory file, the destructor points
// it back at what it was before, so captures nest. Output written through any
// other descriptor (and standard output) is not captured. An entry that another
// thread writes at the very moment of either switch may land on either side.
// Failing to redirect is a programming error (Panic).
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written to standard error since the capture began.
  [[nodiscard]] std::string Text() const;
  // The lines of Text() that contain `part` (every line when `part` is empty), each
  // without its line feed. A log entry's first line begins with its time element;
  // error entries add their stack trace as further lines.
  [[nodiscard]] std::vector<std::string> Lines(std::string_view part = {}) const;

  // `line` without its first element (the entry's time) and the tab after it; an
  // entry's line is then fixed but for the caller's line number. A copy, so it may be
  // kept after the line it was taken from is gone.
  [[nodiscard]] static std::string WithoutTime(std::string_view line);

 private:
  int file_ = -1;                              // the in-memory file
  std::unique_ptr<base::Redirection> stderr_;  // descriptor 2 on it
};

}  // namespace node::testing
