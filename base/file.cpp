#include <node/base/file.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include <node/base/descriptor.h>
#include <node/base/errno_text.h>
#include <node/base/page_advice.h>

namespace node::base {
namespace {

Error Failure(const char* op, std::string_view path, int err) {
  std::string text = op;
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(err);
  return Error(std::move(text));
}

std::pair<std::string, Error> Read(std::string_view path, const char*& op) {
  const std::string name(path);
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {std::string(), Failure("open", path, errno)};
  const Descriptor file(fd);
  op = "read";

  std::string content;
  // The size is only a hint for the first allocation: the file may change while it
  // is read, and special files report none.
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    const auto size = static_cast<size_t>(info.st_size);
    content.reserve(size);
    PopulateForWrite(content.data(), size);
    content.resize(size);
  }
  size_t used = 0;
  for (;;) {
    ssize_t n;
    if (content.size() - used == 0) {
      // Full (a file read to its expected end, typically): try a small read before
      // growing, so that reaching the end never doubles the buffer.
      char probe[4096];
      n = ::read(fd, probe, sizeof probe);
      if (n > 0) {
        content.reserve(content.size() * 2 + sizeof probe);
        content.append(probe, static_cast<size_t>(n));
        used = content.size();
        content.resize(content.capacity());
        continue;
      }
    } else {
      n = ::read(fd, content.data() + used, content.size() - used);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return {std::string(), Failure("read", path, errno)};
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  content.resize(used);
  return {std::move(content), Error()};
}

}  // namespace

std::pair<std::string, Error> ReadFile(std::string_view path) {
  // Running out of memory is a failure of the operation under way, with the
  // system's text for it, and the content read so far is released.
  const char* op = "open";
  try {
    return Read(path, op);
  } catch (const std::bad_alloc&) {
    return {std::string(), Failure(op, path, ENOMEM)};
  }
}

}  // namespace node::base
