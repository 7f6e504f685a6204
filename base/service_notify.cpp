#include <node/base/service_notify.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <node/base/descriptor.h>

namespace node::base {
namespace {

// The address NOTIFY_SOCKET names, with its length; false for no usable name. An
// abstract name ('@' for the leading NUL) takes exactly its bytes, a path its
// terminating NUL too.
bool NotifyAddress(sockaddr_un& addr, socklen_t& len) {
  const char* const name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return false;
  const size_t size = std::strlen(name);
  if (size < 2 || (name[0] != '/' && name[0] != '@')) return false;
  if (size >= sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name, size);
  size_t used = size + 1;
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';
    used = size;
  }
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + used);
  return true;
}

}  // namespace

bool NotifyServiceManager(std::string_view state) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (!NotifyAddress(addr, len)) return false;
  const int saved = errno;
  bool sent = false;
  if (const Descriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)); fd) {
    // One datagram, sent whole or not at all; the socket doesn't block, so a
    // manager whose queue is full costs nothing but this state.
    const ssize_t n = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr), len);
    sent = n == static_cast<ssize_t>(state.size());
  }
  errno = saved;
  return sent;
}

}  // namespace node::base
