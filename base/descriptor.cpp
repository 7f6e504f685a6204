#include <node/base/descriptor.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace node::base {

void Descriptor::Reset(int fd) {
  // close is not retried after EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

namespace {

// Makes `fd` (free, the ones below it open) an end of a pipe whose other end is
// closed: the reading end for standard input, the writing end for the outputs.
void FillWithPipe(int fd) {
  int ends[2];
  if (::pipe(ends) != 0) return;
  // The lowest free numbers: `fd` is the reading end, the writing end above it.
  const int keep = fd == STDIN_FILENO ? ends[0] : ends[1];
  const int other = fd == STDIN_FILENO ? ends[1] : ends[0];
  if (keep != fd) {
    // Replaces `other` when it holds `fd`, closing that end.
    ::dup2(keep, fd);
    ::close(keep);
  }
  if (other != fd) ::close(other);
}

}  // namespace

Descriptor MemoryFile(const char* name) { return Descriptor(::memfd_create(name, MFD_CLOEXEC)); }

std::string ReadFromStart(int fd) {
  std::string text;
  char buf[8192];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

Redirection::Redirection(int target, int replacement) : target_(target) {
  saved_.Reset(::fcntl(target, F_DUPFD_CLOEXEC, 0));
  // A process started without `target`: restored by closing it again.
  if ((!saved_ && errno != EBADF) || ::dup2(replacement, target) < 0) error_ = errno;
}

Redirection::~Redirection() {
  if (error_ != 0) return;
  if (saved_) {
    ::dup2(saved_.get(), target_);
  } else {
    ::close(target_);
  }
}

void Sync(int fd) { static_cast<void>(::fsync(fd)); }

void FillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: `fd` itself, the ones below it being open.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) {
      FillWithPipe(fd);
    } else if (null != fd) {
      ::close(null);
    }
  }
}

}  // namespace node::base
