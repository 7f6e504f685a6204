// A temporary directory for a test's files, removed with them.
#pragma once

#include <string>

namespace node::testing {

// A fresh directory under the system's temporary directory, removed with its
// contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to `name` inside the directory, creating the folders on the
  // way, and returns its full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace node::testing
