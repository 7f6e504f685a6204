#include <node/base/descriptor.h>

#include <unistd.h>

namespace node::base {

void Descriptor::Reset(int fd) {
  // close is not retried after EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace node::base
