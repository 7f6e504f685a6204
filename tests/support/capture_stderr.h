// What a piece of the node writes to standard error while a test runs it.
#pragma once

#include <string>

#include <node/app/logger/stderr_capture.h>

namespace node::testing {

// Runs `f` with standard error captured (node::logger::StderrCapture) and returns
// what it wrote.
template <class F>
std::string CaptureStderr(F&& f) {
  const logger::StderrCapture capture;
  f();
  return capture.Text();
}

}  // namespace node::testing
