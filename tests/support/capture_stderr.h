// What a piece of the node writes to standard error while a test runs it.
#pragma once

#include <string>

#include <node/testing/stderr_capture.h>

namespace node::testing {

// Runs `f` with standard error captured (StderrCapture) and returns
// what it wrote.
template <class F>
std::string CaptureStderr(F&& f) {
  const StderrCapture capture;
  f();
  return capture.Text();
}

}  // namespace node::testing
