/*
 * Points descriptor 2 at a temporary file and reads that file back while the capture is still on.
 * The constructor keeps a duplicate of the old descriptor for the destructor to restore, and Lines
 * filters the snapshot Text takes.
 */
#include "tests/support/stderr_capture.h"

#include <unistd.h>

#include <stdexcept>

namespace node::testing {

StderrCapture::StderrCapture() {
  // Text buffered earlier goes to the old target, not into the capture.
  std::fflush(stderr);
  file_ = std::tmpfile();
  if (file_ == nullptr) throw std::runtime_error("tmpfile");
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(::fileno(file_), STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  // Flushed before the switch back, so buffered text stays in the file.
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  std::fclose(file_);
}

std::string StderrCapture::Text() const {
  // pread: the descriptor's offset is shared with descriptor 2, which keeps writing.
  std::string text;
  char buf[4096];
  off_t at = 0;
  for (ssize_t n; (n = ::pread(::fileno(file_), buf, sizeof buf, at)) > 0; at += n) {
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

std::vector<std::string> StderrCapture::Lines(std::string_view part) const {
  std::vector<std::string> lines;
  const std::string text = Text();
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.find(part) != std::string::npos) lines.push_back(std::move(line));
    // Without a last line feed this passes the size and ends the loop.
    at = end + 1;
  }
  return lines;
}

}  // namespace node::testing
