/*
 * Binds a Unix socket and lets a test read what arrives on it. The constructor reports failure
 * through bound_ rather than by throwing, so bound() is worth checking before anything is sent.
 * Next waits for one message, while Received drains what is already queued.
 */
#include <node/tests/support/service_manager_socket.h>

#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace node::testing {

ServiceManagerSocket::ServiceManagerSocket(const std::string& name, int type)
    : fd_(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0)) {
  sockaddr_un addr{};
  if (fd_ < 0 || name.empty() || name.size() > sizeof addr.sun_path - 1) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  // A path counts its ending zero, but in an abstract name each counted byte is part of the name:
  // "/ab" uses 4 bytes, "@ab" 3.
  size_t used = name.size() + 1;
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';
    used = name.size();
  }
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + used);
  bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
           (type != SOCK_STREAM || ::listen(fd_, 1) == 0);
}

ServiceManagerSocket::~ServiceManagerSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ServiceManagerSocket::Next(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
  // A longer datagram is cut to 256 bytes.
  char buf[256];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::vector<std::string> ServiceManagerSocket::Received() const {
  std::vector<std::string> all;
  char buf[256];
  // An empty datagram gives 0 and is kept; recv fails once nothing waits.
  for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
    all.emplace_back(buf, static_cast<size_t>(n));
  }
  return all;
}

}  // namespace node::testing
