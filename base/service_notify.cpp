#include <node/base/service_notify.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <node/base/descriptor.h>
#include <node/base/no_destructor.h>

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

// The notes and the last state reported, under one lock, which is also held while
// a status is sent so that the manager receives them in the order they were made.
struct Status {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> notes;
  std::string state;
  bool reported = false;
};

Status& TheStatus() {
  static NoDestructor<Status> status;
  return *status;
}

// Appends `text` made one line: "; " for a line feed (a carriage return before it
// dropped), a space for any other control character.
void AppendOneLine(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "; ";
    } else if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Cuts `text` to kMaxServiceStatus bytes, "..." included, before a UTF-8
// continuation byte never.
void Bound(std::string& text) {
  if (text.size() <= kMaxServiceStatus) return;
  size_t end = kMaxServiceStatus - 3;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "...";
}

std::string TextLocked(const Status& status, std::string_view state) {
  std::string text;
  AppendOneLine(text, state);
  for (const auto& [key, note] : status.notes) {
    text += "; ";
    AppendOneLine(text, note);
  }
  Bound(text);
  return text;
}

bool SendLocked(const Status& status, std::string_view assignments) {
  std::string message(assignments);
  if (!message.empty()) message += '\n';
  message += "STATUS=";
  message += TextLocked(status, status.state);
  return NotifyServiceManager(message);
}

}  // namespace

void SetServiceStatusNote(std::string_view key, std::string_view text) {
  Status& status = TheStatus();
  const std::lock_guard lock(status.mu);
  auto it = status.notes.begin();
  while (it != status.notes.end() && it->first != key) ++it;
  if (text.empty()) {
    if (it == status.notes.end()) return;
    status.notes.erase(it);
  } else if (it == status.notes.end()) {
    status.notes.emplace_back(key, text);
  } else {
    it->second = text;
  }
  if (status.reported) static_cast<void>(SendLocked(status, ""));
}

bool ReportServiceState(std::string_view assignments, std::string_view state) {
  Status& status = TheStatus();
  const std::lock_guard lock(status.mu);
  status.state = state;
  status.reported = true;
  return SendLocked(status, assignments);
}

std::string ServiceStatusText(std::string_view state) {
  Status& status = TheStatus();
  const std::lock_guard lock(status.mu);
  return TextLocked(status, state);
}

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
