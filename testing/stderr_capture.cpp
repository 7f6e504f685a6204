#include <node/testing/stderr_capture.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <node/base/panic.h>

namespace node::testing {
namespace {

[[noreturn]] void Fail(const char* what) {
  base::Panic(std::string("stderr capture: ") + what + ": " + std::strerror(errno));
}

}  // namespace

StderrCapture::StderrCapture() {
  // Whatever stdio still holds for standard error belongs to the time before.
  std::fflush(stderr);
  // A memory file needs no writable temporary directory and leaves nothing behind.
  file_ = ::memfd_create("stderr-capture", MFD_CLOEXEC);
  if (file_ < 0) Fail("memfd_create");
  saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  // A process started with descriptor 2 closed: restored by closing it again.
  if (saved_ < 0 && errno != EBADF) Fail("dup");
  if (::dup2(file_, STDERR_FILENO) < 0) Fail("dup2");
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  if (saved_ >= 0) {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  } else {
    ::close(STDERR_FILENO);
  }
  ::close(file_);
}

std::string StderrCapture::Text() const {
  std::string text;
  char buf[8192];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(file_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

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
