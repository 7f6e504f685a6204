/*
 * Runs ReadFile on real files in a temporary directory made for each test, checking that contents
 * come back byte for byte and that failures carry the exact text.
 */
#include <node/base/file.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace node::base {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a
    // literal.
    char name[] = "/tmp/file_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return path;
  }
  std::string dir_;
};

TEST_F(ReadFileTest, ReadsWholeContentOfAnySize) {
  // The odd 17 bytes end the file off any page boundary, and the zero byte would expose a read
  // that stops at a terminator.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  big[12345] = '\0';
  for (const std::string& content : {std::string(), std::string("a: 1\n"), big}) {
    auto [text, err] = ReadFile(Write("f", content));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(text, content);
  }
}

TEST_F(ReadFileTest, FailuresNameOperationPathAndLowerCaseDescription) {
  const std::string missing = dir_ + "/missing.yml";
  EXPECT_EQ(ReadFile(missing).second.Message(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(ReadFile("").second.Message(), "open : no such file or directory");
  // A directory opens for reading, so the failure comes only from the read.
  EXPECT_EQ(ReadFile(dir_).second.Message(), "read " + dir_ + ": is a directory");
  // Root is not held back by permission bits: the open would succeed.
  if (geteuid() != 0) {
    const std::string locked = Write("locked", "x");
    chmod(locked.c_str(), 0);
    EXPECT_EQ(ReadFile(locked).second.Message(), "open " + locked + ": permission denied");
  }
}

}  // namespace
}  // namespace node::base
