/*
 * Checks the capture against real log entries and raw writes, then the cutting of the time element
 * on fixed strings. Times and caller lines change from run to run, so entries are matched by
 * pattern or by a part of their text.
 */
#include <node/testing/stderr_capture.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <node/app/logger/field.h>
#include <node/app/logger/log.h>

namespace node::testing {
namespace {

using logger::Logger;
using logger::NewNamed;
using logger::String;
using Lines = std::vector<std::string>;

TEST(StderrCapture, ReadsBackTheEntriesALoggerWrote) {
  const Logger lg = NewNamed("probe");
  StderrCapture err;
  lg.Info("probe ready", {String("port", "8080")});
  lg.Error("probe failed");
  const Lines lines = err.Lines();
  // At least three: one line for each entry and one or more for the stack. ASSERT stops here, so
  // lines[0] is not read from an empty vector.
  ASSERT_GE(lines.size(), 3u) << err.Text();  // the error entry adds its stack
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[^\t]+\t.*")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(std::string(StderrCapture::WithoutTime(lines[0])),
                               std::regex("INFO\tprobe\ttesting/stderr_capture_test.cpp:[0-9]+\t"
                                          "probe ready\t\\{\"port\": \"8080\"\\}")))
      << lines[0];
  // The leading tab ties the match to the start of an element, as the tabs between elements are
  // part of the line.
  EXPECT_EQ(err.Lines("\tprobe failed").size(), 1u);
  EXPECT_EQ(err.Lines("no such text"), Lines{});
  EXPECT_EQ(err.Text().back(), '\n');
}

TEST(StderrCapture, NestsAndGivesStandardErrorBack) {
  const Logger lg = NewNamed("probe");
  StderrCapture outer;
  {
    // The inner capture's scope ends before "second" is logged, so that entry reaches the outer
    // file only if the destructor restored descriptor 2 to it and not to the original standard
    // error.
    StderrCapture inner;
    lg.Info("first");
    EXPECT_EQ(inner.Lines("\tfirst").size(), 1u);
  }
  lg.Info("second");
  // Goes round both the logger and stdio, which shows that the descriptor itself is redirected.
  ASSERT_EQ(::write(STDERR_FILENO, "raw\n", 4), 4);
  EXPECT_EQ(outer.Lines("\tfirst"), Lines{}) << "the inner capture's entry leaked out";
  EXPECT_EQ(outer.Lines("\tsecond").size(), 1u);
  EXPECT_EQ(outer.Lines("raw"), Lines{"raw"});
}

TEST(StderrCapture, WithoutTimeDropsTheFirstElementOnly) {
  EXPECT_EQ(StderrCapture::WithoutTime("T\tINFO\tx\ty"), "INFO\tx\ty");
  EXPECT_EQ(StderrCapture::WithoutTime("no tab"), "no tab");
  // A tab in first place means an empty first element, and only the tab is dropped.
  EXPECT_EQ(StderrCapture::WithoutTime("\tlead"), "lead");
  // Kept past the line it came from, as in `auto entry = WithoutTime(err.Lines()[0])`.
  const auto kept = StderrCapture::WithoutTime("T\t" + std::string(40, 'k'));
  EXPECT_EQ(kept, std::string(40, 'k'));
}

}  // namespace
}  // namespace node::testing
