#include "listen_address.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace grpcnode {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// The address in double quotes, bytes that would not print shown as \xhh: the
// configuration does not validate its texts.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The system's description of `err` with a lower-case first letter, as the node
// writes system errors.
std::string Description(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Splits "host:port" or "[host]:port"; on failure sets `reason`.
std::optional<HostPort> Split(std::string_view address, std::string& reason) {
  if (address.empty()) {
    reason = "empty address";
    return std::nullopt;
  }
  HostPort out;
  std::string_view rest;
  if (address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) {
      reason = "missing ']' after an IPv6 address";
      return std::nullopt;
    }
    out.host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') {
      reason = "missing port";
      return std::nullopt;
    }
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      reason = "missing port";
      return std::nullopt;
    }
    out.host = address.substr(0, colon);
    if (out.host.find(':') != std::string::npos) {
      reason = "an IPv6 address must be written in brackets, as [::1]:50051";
      return std::nullopt;
    }
    rest = address.substr(colon);
  }
  const std::string_view port = rest.substr(1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || end != port.data() + port.size() || ec != std::errc()) {
    reason = "invalid port";
    return std::nullopt;
  }
  if (value > 65535) {
    reason = "port out of range";
    return std::nullopt;
  }
  out.port = port;
  return out;
}

// A socket bound to `ai` and listening, so that a later probe of the same address
// fails as the server's second socket would; or the error number, negated.
int Probe(const addrinfo& ai) {
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return -errno;
  // As the server's own sockets do, so that a port whose last connections still
  // linger after a restart counts as free, and one being listened on does not.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, ai.ai_addr, ai.ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

// Closes the probes on the way out.
class Probes {
 public:
  Probes() = default;
  Probes(const Probes&) = delete;
  Probes& operator=(const Probes&) = delete;
  ~Probes() { Clear(); }
  void Add(int fd) { fds_.push_back(fd); }
  bool Empty() const { return fds_.empty(); }
  void Clear() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

using AddrInfo = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// The addresses `address` stands for, or the failure.
node::base::Error Resolve(std::string_view address, AddrInfo& out) {
  std::string reason;
  const std::optional<HostPort> split = Split(address, reason);
  if (!split) return ListenError(address, reason);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int gai = ::getaddrinfo(split->host.empty() ? nullptr : split->host.c_str(),
                                split->port.c_str(), &hints, &found);
  if (gai != 0) {
    std::string text = gai == EAI_SYSTEM ? Description(errno) : ::gai_strerror(gai);
    if (!text.empty()) {
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return ListenError(address, "can't resolve host: " + text);
  }
  out.reset(found);
  return {};
}

// Probes every address of `ai`, keeping the sockets in `probes`; 0 when one could be
// bound (the server listens when it binds one of them: a name may resolve to an
// IPv6 address the host lacks), else the first failure's error number.
int ProbeAll(const addrinfo* ai, Probes& probes) {
  int first = 0;
  bool bound = false;
  for (; ai != nullptr; ai = ai->ai_next) {
    const int fd = Probe(*ai);
    if (fd >= 0) {
      probes.Add(fd);
      bound = true;
    } else if (first == 0) {
      first = -fd;
    }
  }
  return bound ? 0 : first;
}

}  // namespace

node::base::Error ListenError(std::string_view address, std::string_view reason) {
  return node::base::Error("listen on " + Quoted(address) + ": " + std::string(reason));
}

node::base::Error CheckListenAddresses(const std::vector<std::string>& addresses) {
  Probes probes;
  for (const std::string& address : addresses) {
    AddrInfo found(nullptr, ::freeaddrinfo);
    if (node::base::Error err = Resolve(address, found)) return err;
    const int err = ProbeAll(found.get(), probes);
    if (err == 0) continue;
    if (err == EADDRINUSE && !probes.Empty()) {
      // In use by this very list (the same address twice, or a wildcard address
      // that covers a later one), or by someone else: try again alone.
      probes.Clear();
      Probes alone;
      if (ProbeAll(found.get(), alone) == 0) {
        return ListenError(address, "overlaps an earlier listen address");
      }
    }
    return ListenError(address, Description(err));
  }
  return {};
}

std::string WithPort(std::string_view address, int port) {
  const std::size_t colon = address.rfind(':');
  return std::string(address.substr(0, colon + 1)) + std::to_string(port);
}

}  // namespace grpcnode
