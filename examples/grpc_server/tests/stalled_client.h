// A client that opens a call and then never lets the server send it anything.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace grpcnode::test {

// A plain-text HTTP/2 connection to `host`:`port` (an IPv4 address) that sends one
// gRPC request with an empty message to `path` and grants no flow-control window
// for the answer, ever: the server can send headers but no message. It acknowledges
// the server's settings and pings, so the connection stays alive as a live but
// stalled client's would. Closed with this.
class StalledClient {
 public:
  StalledClient(const std::string& host, int port, const std::string& path);
  ~StalledClient();
  StalledClient(const StalledClient&) = delete;
  StalledClient& operator=(const StalledClient&) = delete;

  // Whether the request was sent.
  bool Sent() const { return sent_; }
  // Whether the server has ended the stream or the connection.
  bool Ended() const { return ended_.load(); }

 private:
  void Reader();

  int fd_ = -1;
  bool sent_ = false;
  std::atomic<bool> ended_{false};
  std::thread reader_;
};

}  // namespace grpcnode::test
