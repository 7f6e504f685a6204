/*
 * Speaks just enough raw HTTP/2 over a plain socket to open one gRPC call whose response data the
 * server may not send. The constructor connects, announces a zero stream window, sends the whole
 * request on stream 1 and then starts a thread. That thread answers SETTINGS and PING and sets
 * ended_ once the call or the connection is over. The destructor stops the thread before it
 * releases the socket both sides share.
 */
#include "stalled_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

namespace grpcnode::test {
namespace {

enum : std::uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoaway = 7
};
// Flag bits are scoped by frame type: 1 means END_STREAM on DATA and HEADERS but ACK on SETTINGS
// and PING.
enum : std::uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };

// The length goes out as 24 bits, high byte first, and leaves out the 9-byte header: a 6-byte
// payload gives 0, 0, 6.
std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string f;
  const auto n = static_cast<std::uint32_t>(payload.size());
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  return f + std::string(payload);
}

// A header field as an HPACK literal without indexing, its name new.
std::string Literal(std::string_view name, std::string_view value) {
  // Each length is one byte with the Huffman bit clear, so name and value must each stay under 127
  // bytes.
  std::string out(1, '\0');
  out += static_cast<char>(name.size());
  out += name;
  out += static_cast<char>(value.size());
  return out + std::string(value);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ReadAll(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

StalledClient::StalledClient(const std::string& host, int port, const std::string& path) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;

  // SETTINGS_INITIAL_WINDOW_SIZE (4) = 0: no stream may be sent a byte of data.
  const std::string settings("\x00\x04\x00\x00\x00\x00", 6);
  const std::string headers = Literal(":method", "POST") + Literal(":scheme", "http") +
                              Literal(":path", path) + Literal(":authority", "localhost") +
                              Literal("content-type", "application/grpc") +
                              Literal("te", "trailers");
  const std::string message("\0\0\0\0\0", 5);  // uncompressed, empty
  // SETTINGS precedes HEADERS so that the zero window already applies when stream 1 opens.
  sent_ = WriteAll(fd_, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") &&
          WriteAll(fd_, Frame(kSettings, 0, 0, settings)) &&
          WriteAll(fd_, Frame(kHeaders, kEndHeaders, 1, headers)) &&
          WriteAll(fd_, Frame(kData, kEndStream, 1, message));
  // Started after the request is written, so the reader's acknowledgements cannot land in the
  // middle of those frames.
  reader_ = std::thread([this] { Reader(); });
}

StalledClient::~StalledClient() {
  // shutdown wakes a reader blocked in recv; closing waits for the join so the descriptor number
  // cannot be reused under it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

void StalledClient::Reader() {
  for (;;) {
    char head[9];
    if (!ReadAll(fd_, head, sizeof head)) break;
    // The unsigned casts prevent sign extension; bytes 0, 1, 2 give 258.
    const std::size_t n = (std::size_t{static_cast<std::uint8_t>(head[0])} << 16) |
                          (std::size_t{static_cast<std::uint8_t>(head[1])} << 8) |
                          static_cast<std::uint8_t>(head[2]);
    const auto type = static_cast<std::uint8_t>(head[3]);
    const auto flags = static_cast<std::uint8_t>(head[4]);
    std::string payload(n, '\0');
    // Ignored frames are read in full too, or the next header would start mid-payload.
    if (!ReadAll(fd_, payload.data(), n)) break;
    if (type == kSettings && !(flags & kAck)) {
      WriteAll(fd_, Frame(kSettings, kAck, 0, ""));
    } else if (type == kPing && !(flags & kAck)) {
      WriteAll(fd_, Frame(kPing, kAck, 0, payload));
    } else if (type == kRstStream || type == kGoaway ||
               (type == kHeaders && (flags & kEndStream))) {
      // Trailers are not flow-controlled, so they can end the call despite the zero window. GOAWAY
      // alone does not count as the end.
      if (type != kGoaway) ended_ = true;
    }
  }
  ended_ = true;
}

}  // namespace grpcnode::test
