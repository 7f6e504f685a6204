#include <node/testing/stderr_capture.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <node/base/panic.h>

namespace node::testing {
namespace {

// Whatever stdio still holds for standard error belongs to the time before; the
// file is made before descriptor 2 is pointed at it.
base::Descriptor FlushedMemoryFile() {
  std::fflush(stderr);
  base::Descriptor file = base::MemoryFile("stderr-capture");
  if (!file) base::Panic(std::string("stderr capture: memfd_create: ") + std::strerror(errno));
  return file;
}

}  // namespace

StderrCapture::StderrCapture()
    : file_(FlushedMemoryFile()), stderr_(STDERR_FILENO, file_.get()) {
  if (stderr_.error() != 0) {
    base::Panic(std::string("stderr capture: dup2: ") + std::strerror(stderr_.error()));
  }
}

StderrCapture::~StderrCapture() { std::fflush(stderr); }

std::string StderrCapture::Text() const { return base::ReadFromStart(file_.get()); }

std::vector<std::string> StderrCapture::Lines(std::string_view part) const {
  const std::string text = Text();
  std::vector<std::string> lines;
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
