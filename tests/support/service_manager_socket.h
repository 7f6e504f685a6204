// The service manager's end of the notification socket, for tests of what the node
// tells it (NOTIFY_SOCKET).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

namespace node::testing {

// A Unix socket of `type` bound to `name`: a path, or an abstract name when `name`
// begins with '@'. A stream socket also listens, so that only its type is wrong for
// a sender of datagrams.
class ServiceManagerSocket {
 public:
  explicit ServiceManagerSocket(const std::string& name, int type = SOCK_DGRAM);
  ~ServiceManagerSocket();
  ServiceManagerSocket(const ServiceManagerSocket&) = delete;
  ServiceManagerSocket& operator=(const ServiceManagerSocket&) = delete;

  // Whether the socket is bound (and listening, for a stream socket).
  bool bound() const { return bound_; }
  // The next datagram within `timeout`, or "" when none comes.
  std::string Next(std::chrono::milliseconds timeout) const;
  // Every datagram waiting now, in order.
  std::vector<std::string> Received() const;

 private:
  int fd_;
  bool bound_ = false;
};

}  // namespace node::testing
