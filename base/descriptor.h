// An owned file descriptor.
#pragma once

#include <utility>

namespace node::base {

// An owned file descriptor: closed when the owner goes, moved but never copied.
// -1 holds nothing.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor, if any, and holds `fd` instead.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens each of descriptors 0, 1 and 2 that the process is without, so that files
// and sockets opened later don't take those numbers and receive what is meant for
// the standard streams (the log on 2, say). Each is opened on /dev/null; when that
// can't be opened (no /dev in a sandbox or a chroot), on a pipe whose other end is
// closed, which needs no file system: reading 0 gives end of file, writing 1 or 2
// fails with EPIPE (SIGPIPE ignored) or raises SIGPIPE. A descriptor that can't be
// had either way stays closed.
void FillStandardDescriptors();

}  // namespace node::base
