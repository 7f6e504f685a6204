// An owned file descriptor.
#pragma once

#include <string>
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

// A file in memory (memfd_create, close-on-exec) named `name` for /proc: it needs no
// writable directory and leaves nothing behind. Holds nothing on failure, errno set.
Descriptor MemoryFile(const char* name);

// The whole content of the file `fd`, from its start whatever its offset (pread).
std::string ReadFromStart(int fd);

// Puts `replacement` on descriptor `target` (2, say) for its lifetime, and then puts
// back what `target` was, or closes it again if the process had none there, so
// redirections nest. error() is 0, or the errno of a redirection that failed, which
// then leaves `target` as it was.
class Redirection {
 public:
  Redirection(int target, int replacement);
  ~Redirection();
  Redirection(const Redirection&) = delete;
  Redirection& operator=(const Redirection&) = delete;

  int error() const { return error_; }

 private:
  int target_;
  int error_ = 0;
  Descriptor saved_;  // what `target` was; nothing when it was closed
};

// Flushes what was written to `fd` to its device (fsync), so that it outlasts a
// crash of the machine; a descriptor that can't be (a pipe, a terminal) is left
// as it is, and failures are ignored.
void Sync(int fd);

// Opens each of descriptors 0, 1 and 2 that the process is without, so that files
// and sockets opened later don't take those numbers and receive what is meant for
// the standard streams (the log on 2, say). Each is opened on /dev/null; when that
// can't be opened (no /dev in a sandbox or a chroot), on a pipe whose other end is
// closed, which needs no file system: reading 0 gives end of file, writing 1 or 2
// fails with EPIPE (SIGPIPE ignored) or raises SIGPIPE. A descriptor that can't be
// had either way stays closed.
void FillStandardDescriptors();

}  // namespace node::base
