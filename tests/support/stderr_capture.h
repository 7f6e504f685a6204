// Standard error (descriptor 2, where the logger writes) captured in-process, for
// tests of what a piece of the node logs.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace node::testing {

// Sends descriptor 2 into a temporary file for its lifetime and puts the old one
// back at destruction. Captures do not nest across threads: the descriptor is the
// process's.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string Text() const;
  // The lines written so far that contain `part`, without their line feed.
  std::vector<std::string> Lines(std::string_view part) const;

 private:
  std::FILE* file_;
  int saved_;
};

// Runs `f` with standard error captured and returns what it wrote.
template <class F>
std::string CaptureStderr(F&& f) {
  const StderrCapture capture;
  f();
  return capture.Text();
}

}  // namespace node::testing
