#include "listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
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
    if (const std::size_t first = out.host.find(':'); first != std::string::npos) {
      // Before the first colon: hexadecimal digits (or nothing) begin an IPv6
      // address; a word that isn't begins a scheme, such as a client's dns:.
      const std::string_view lead = std::string_view(out.host).substr(0, first);
      const bool hex = std::all_of(lead.begin(), lead.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      });
      reason = hex ? "an IPv6 address must be written in brackets, as [::1]:50051"
                   : "unknown scheme \"" + std::string(lead) +
                         ":\": a server listens on host:port, [ipv6]:port, :port, ipv4:, ipv6:, "
                         "unix: or unix-abstract:";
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

enum class Kind { kTcp, kUnixPath, kUnixAbstract };

// An address taken apart.
struct Parsed {
  Kind kind = Kind::kTcp;
  HostPort tcp;        // kTcp: the host without brackets, empty for every address
  int family = 0;      // kTcp: AF_INET or AF_INET6 for a numeric-only form, else 0
  std::string socket;  // kUnixPath: the path; kUnixAbstract: the name
};

bool Consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// A socket name's room: sun_path less the terminating (or, for an abstract name,
// the leading) zero byte.
constexpr std::size_t kMaxSocketName = sizeof(sockaddr_un::sun_path) - 1;

std::optional<Parsed> Parse(std::string_view address, std::string& reason) {
  Parsed out;
  std::string_view rest = address;
  if (Consume(rest, "unix-abstract:") || Consume(rest, "unix:")) {
    out.kind = address.starts_with("unix:") ? Kind::kUnixPath : Kind::kUnixAbstract;
    if (rest.empty()) {
      // An empty abstract name would have the system make one up.
      reason = out.kind == Kind::kUnixPath ? "missing socket path after unix:"
                                           : "missing socket name after unix-abstract:";
      return std::nullopt;
    }
    if (rest.find('\0') != std::string_view::npos) {
      reason = "a zero byte in the socket name";
      return std::nullopt;
    }
    if (rest.size() > kMaxSocketName) {
      reason = "socket name longer than " + std::to_string(kMaxSocketName) + " bytes";
      return std::nullopt;
    }
    out.socket = rest;
    return out;
  }
  if (Consume(rest, "ipv4:")) {
    out.family = AF_INET;
  } else if (Consume(rest, "ipv6:")) {
    out.family = AF_INET6;
  }
  if (out.family != 0 && rest.find(',') != std::string_view::npos) {
    reason = "one address per entry: list each on its own";
    return std::nullopt;
  }
  std::optional<HostPort> split = Split(rest, reason);
  if (!split) return std::nullopt;
  out.tcp = std::move(*split);
  if (out.family != 0) {
    unsigned char buf[sizeof(in6_addr)];
    if (::inet_pton(out.family, out.tcp.host.c_str(), buf) != 1) {
      reason = out.family == AF_INET ? "not a numeric IPv4 address after ipv4:"
                                     : "not a numeric IPv6 address after ipv6:";
      return std::nullopt;
    }
  }
  return out;
}

// The form gRPC binds: the scheme-less host:port, every address of the host as
// [::] (which gRPC binds for IPv4 as well), socket names with their scheme.
std::string GrpcForm(const Parsed& p) {
  switch (p.kind) {
    case Kind::kUnixPath:
      return "unix:" + p.socket;
    case Kind::kUnixAbstract:
      return "unix-abstract:" + p.socket;
    case Kind::kTcp:
      break;
  }
  if (p.tcp.host.empty()) return "[::]:" + p.tcp.port;
  if (p.tcp.host.find(':') != std::string::npos) return "[" + p.tcp.host + "]:" + p.tcp.port;
  return p.tcp.host + ":" + p.tcp.port;
}

// A socket of `family` bound to `addr` and listening, so that a later probe of the
// same address fails as the server's second socket would; or the error number,
// negated. `dualStack`: an IPv6 socket that takes IPv4 too, as gRPC's wildcard one.
int Probe(int family, const sockaddr* addr, socklen_t len, bool dualStack = false) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  // As the server's own sockets do, so that a port whose last connections still
  // linger after a restart counts as free, and one being listened on does not.
  const int on = 1, off = 0;
  if (family != AF_UNIX) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (dualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, addr, len) != 0 || ::listen(fd, 1) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

bool IsWildcard(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (addr->sa_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
  }
  return false;
}

// A wildcard address on `port` as gRPC binds it: [::] taking IPv4 too, or 0.0.0.0
// on a host without IPv6.
int ProbeWildcard(std::uint16_t port) {
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_port = htons(port);
  six.sin6_addr = in6addr_any;
  const int fd = Probe(AF_INET6, reinterpret_cast<sockaddr*>(&six), sizeof six, true);
  if (fd != -EAFNOSUPPORT) return fd;
  sockaddr_in four{};
  four.sin_family = AF_INET;
  four.sin_port = htons(port);
  four.sin_addr.s_addr = htonl(INADDR_ANY);
  return Probe(AF_INET, reinterpret_cast<sockaddr*>(&four), sizeof four);
}

std::uint16_t PortOf(const sockaddr* addr) {
  return ntohs(addr->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(addr)->sin_port
                                          : reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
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

// The addresses a TCP address stands for, or the failure's reason; none for every
// address of the host.
std::optional<AddrInfo> Resolve(const Parsed& p, std::string& reason) {
  AddrInfo out(nullptr, ::freeaddrinfo);
  if (p.tcp.host.empty()) return out;
  addrinfo hints{};
  hints.ai_family = p.family != 0 ? p.family : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | (p.family != 0 ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  const int gai = ::getaddrinfo(p.tcp.host.c_str(), p.tcp.port.c_str(), &hints, &found);
  if (gai != 0) {
    std::string text = gai == EAI_SYSTEM ? Description(errno) : ::gai_strerror(gai);
    if (!text.empty()) {
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    reason = "can't resolve host: " + text;
    return std::nullopt;
  }
  out.reset(found);
  return out;
}

// Probes every address `ai` stands for (every address of the host when null) on
// `port`, keeping the sockets in `probes`; 0 when one could be bound (the server
// listens when it binds one of them: a name may resolve to an IPv6 address the
// host lacks), else the first failure's error number.
int ProbeTcp(const addrinfo* ai, std::uint16_t port, Probes& probes) {
  if (ai == nullptr) {
    const int fd = ProbeWildcard(port);
    if (fd < 0) return -fd;
    probes.Add(fd);
    return 0;
  }
  int first = 0;
  bool bound = false;
  for (; ai != nullptr; ai = ai->ai_next) {
    const int fd = IsWildcard(ai->ai_addr) ? ProbeWildcard(PortOf(ai->ai_addr))
                                           : Probe(ai->ai_family, ai->ai_addr, ai->ai_addrlen);
    if (fd >= 0) {
      probes.Add(fd);
      bound = true;
    } else if (first == 0) {
      first = -fd;
    }
  }
  return bound ? 0 : first;
}

sockaddr_un UnixAddress(const Parsed& p, socklen_t& len) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::size_t at = p.kind == Kind::kUnixAbstract ? 1 : 0;  // sun_path[0] stays 0
  std::memcpy(sa.sun_path + at, p.socket.data(), p.socket.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + p.socket.size() +
                               (at == 0 ? 1 : 0));
  return sa;
}

// A socket file: free when nothing is there (a socket can be made there, and is
// removed again), or a socket nobody listens on any more, which gRPC replaces; in
// use when a server accepts on it. 0 or the error number; `reason` set for a file
// that is not a socket.
int ProbeUnixPath(const Parsed& p, std::string& reason) {
  socklen_t len = 0;
  const sockaddr_un sa = UnixAddress(p, len);
  struct stat st {};
  if (::lstat(p.socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      reason = "a file that is not a socket is in the way";
      return EEXIST;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len);
    const int err = rc == 0 ? EADDRINUSE : errno;
    ::close(fd);
    return err == ECONNREFUSED ? 0 : err;
  }
  if (errno != ENOENT) return errno;
  const int fd = Probe(AF_UNIX, reinterpret_cast<const sockaddr*>(&sa), len);
  if (fd < 0) return -fd;
  ::unlink(p.socket.c_str());
  ::close(fd);
  return 0;
}

int ProbeAbstract(const Parsed& p, Probes& probes) {
  socklen_t len = 0;
  const sockaddr_un sa = UnixAddress(p, len);
  const int fd = Probe(AF_UNIX, reinterpret_cast<const sockaddr*>(&sa), len);
  if (fd < 0) return -fd;
  probes.Add(fd);
  return 0;
}

}  // namespace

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

std::string Description(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

node::base::Error ListenError(std::string_view address, std::string_view reason) {
  return node::base::Error("listen on " + Quoted(address) + ": " + std::string(reason));
}

node::base::Error CheckListenAddresses(const std::vector<std::string>& addresses,
                                       std::vector<ListenAddress>& out) {
  out.clear();
  Probes probes;
  std::vector<std::string> paths;  // socket files listed so far
  for (const std::string& address : addresses) {
    std::string reason;
    const std::optional<Parsed> parsed = Parse(address, reason);
    if (!parsed) return ListenError(address, reason);
    if (parsed->kind == Kind::kUnixPath) {
      // A socket file is not kept bound while the check goes on: its name is its
      // identity, so a repeat is found by name.
      if (std::find(paths.begin(), paths.end(), parsed->socket) != paths.end()) {
        return ListenError(address, "overlaps an earlier listen address");
      }
      paths.push_back(parsed->socket);
    }
    std::optional<AddrInfo> found;
    if (parsed->kind == Kind::kTcp) {
      found = Resolve(*parsed, reason);
      if (!found) return ListenError(address, reason);
    }
    // Binds the address into `into`; 0 or the error number.
    const auto probe = [&](Probes& into) {
      switch (parsed->kind) {
        case Kind::kUnixPath:
          return ProbeUnixPath(*parsed, reason);
        case Kind::kUnixAbstract:
          return ProbeAbstract(*parsed, into);
        case Kind::kTcp:
          break;
      }
      return ProbeTcp(found->get(), static_cast<std::uint16_t>(std::stoul(parsed->tcp.port)), into);
    };
    const int err = probe(probes);
    if (err == EADDRINUSE && !probes.Empty()) {
      // In use by this very list (the same address twice, or a wildcard address that
      // covers another), or by someone else: try again alone.
      probes.Clear();
      Probes alone;
      if (probe(alone) == 0) return ListenError(address, "overlaps an earlier listen address");
    }
    if (err != 0) return ListenError(address, reason.empty() ? Description(err) : reason);
    out.push_back({address, GrpcForm(*parsed), parsed->kind == Kind::kTcp});
  }
  return {};
}

std::string Shown(const ListenAddress& address, int port) {
  if (!address.tcp) return address.configured;
  const std::size_t colon = address.configured.rfind(':');
  return address.configured.substr(0, colon + 1) + std::to_string(port);
}

}  // namespace grpcnode
