/*
 * Makes a uniquely named directory, writes files into it on request and deletes the whole tree at
 * destruction.
 */
#include <node/tests/support/temp_dir.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace node::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "node-test-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so `tmpl` then holds the real path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With `ec` a failed removal does not throw from the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string path = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace node::testing
