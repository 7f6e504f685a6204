/*
 * Swaps descriptor 2 for an in-memory file and puts it back on destruction; the text is read from
 * that file each time it is asked for. Stdio is flushed before either switch, so buffered output
 * lands on the side where it was written.
 */
#include <node/testing/stderr_capture.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <node/base/descriptor.h>
#include <node/base/panic.h>

namespace node::testing {

StderrCapture::StderrCapture() {
  // Whatever stdio still holds for standard error belongs to the time before.
  std::fflush(stderr);
  // Release gives up the owner's hold on the descriptor, so it outlives this statement and the
  // destructor has to close it.
  file_ = base::MemoryFile("stderr-capture").Release();
  if (file_ < 0) base::Panic(std::string("stderr capture: memfd_create: ") + std::strerror(errno));
  stderr_ = std::make_unique<base::Redirection>(STDERR_FILENO, file_);
  if (stderr_->error() != 0) {
    base::Panic(std::string("stderr capture: dup2: ") + std::strerror(stderr_->error()));
  }
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  // Descriptor 2 goes back before the file is closed.
  stderr_.reset();
  base::Descriptor(file_).Reset();
}

std::string StderrCapture::Text() const { return base::ReadFromStart(file_); }

std::vector<std::string> StderrCapture::Lines(std::string_view part) const {
  const std::string text = Text();
  std::vector<std::string> lines;
  // A closing line feed adds no empty last line, but an empty line in the middle counts:
  // "a\n\nb\n" gives "a", "" and "b".
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    if (line.find(part) != std::string_view::npos) lines.emplace_back(line);
    at = end + 1;
  }
  return lines;
}

std::string StderrCapture::WithoutTime(std::string_view line) {
  const std::size_t tab = line.find('\t');
  return std::string(tab == std::string_view::npos ? line : line.substr(tab + 1));
}

}  // namespace node::testing
