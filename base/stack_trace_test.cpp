#include <node/base/stack_trace.h>

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace node::base {
namespace {

// The first traces of a process, taken by many threads at the same moment: each gets
// its frames (and under ThreadSanitizer the symbolizer's first reading reports nothing).
TEST(StackTraceDeathTest, FirstTracesOfManyThreadsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, nothing read yet
  EXPECT_EXIT(
      {
        std::atomic<bool> go{false};
        std::atomic<int> traced{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
          threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            if (!CaptureStack(0).empty() && !StackTrace().empty()) ++traced;
          });
        }
        go = true;
        for (std::thread& t : threads) t.join();
        ::_exit(traced == 8 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

std::vector<Frame> inCompare;

int CompareAndCapture(const void* a, const void* b) {
  if (inCompare.empty()) inCompare = CaptureStack(0);
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

int FindObject(dl_phdr_info* info, size_t, void* data) {
  auto* wanted = static_cast<std::string*>(data);
  if (info->dlpi_name != nullptr && *wanted == info->dlpi_name) wanted->clear();
  return 0;
}

// A trace through the C library (its qsort calling back): the program's own frames
// keep their file and line, the library's frames name the library, and the loaded
// objects that the symbolizer was shown without the system's libraries are shown
// whole to everyone else, on this thread as on others.
TEST(StackTraceTest, TraceThroughTheCLibrary) {
  int values[] = {3, 1, 2};
  std::qsort(values, 3, sizeof values[0], CompareAndCapture);
  ASSERT_FALSE(inCompare.empty());
  EXPECT_NE(inCompare[0].function.find("CompareAndCapture"), std::string::npos);
  EXPECT_NE(inCompare[0].file.find("stack_trace_test.cpp"), std::string::npos);
  EXPECT_GT(inCompare[0].line, 0);

  // Not qsort's address: a sanitizer puts its own qsort in front of the library's.
  Dl_info libc;
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &libc), 0);
  bool library_frame = false;
  for (const Frame& frame : inCompare) library_frame |= frame.file == libc.dli_fname;
  EXPECT_TRUE(library_frame) << "no frame in " << libc.dli_fname;

  std::string here = libc.dli_fname;
  ::dl_iterate_phdr(FindObject, &here);
  EXPECT_TRUE(here.empty()) << "the C library is missing from the loaded objects";
  std::string there = libc.dli_fname;
  std::thread([&] { ::dl_iterate_phdr(FindObject, &there); }).join();
  EXPECT_TRUE(there.empty()) << "the C library is missing on another thread";
}

void KeepViews(std::span<const FrameView> views, void* data) {
  auto* frames = static_cast<std::vector<Frame>*>(data);
  for (const FrameView& view : views) {
    frames->push_back(Frame{std::string(view.function), std::string(view.file), view.line});
  }
}

// Both captures, each called from here with the same skip; they differ in their first
// frame's line only, the line of each call. Neither call is the last thing its caller
// does, so that no frame is left out for a tail call.
__attribute__((noinline)) void CaptureBothWays(int skip, std::vector<Frame>& copied,
                                               std::vector<Frame>& viewed) {
  copied = CaptureStack(skip);
  VisitStack(skip, KeepViews, &viewed);
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void CaptureBothWaysFromAbove(int skip, std::vector<Frame>& copied,
                                                        std::vector<Frame>& viewed) {
  CaptureBothWays(skip, copied, viewed);
  asm volatile("" ::: "memory");
}

// VisitStack lends the frames that CaptureStack copies, counting `skip` alike.
TEST(StackTraceTest, VisitedFramesAreTheCapturedOnes) {
  for (int skip : {0, 1}) {
    std::vector<Frame> copied, viewed;
    CaptureBothWaysFromAbove(skip, copied, viewed);
    ASSERT_GT(copied.size(), 2u);
    ASSERT_EQ(viewed.size(), copied.size()) << "skip " << skip;
    EXPECT_NE(viewed[0].function.find(skip == 0 ? "CaptureBothWays(" : "CaptureBothWaysFromAbove"),
              std::string::npos)
        << viewed[0].function;
    EXPECT_NE(viewed[0].file.find("stack_trace_test.cpp"), std::string::npos);
    for (size_t i = 0; i < copied.size(); ++i) {
      EXPECT_EQ(viewed[i].function, copied[i].function) << "frame " << i;
      EXPECT_EQ(viewed[i].file, copied[i].file) << "frame " << i;
      if (i > 0) {
        EXPECT_EQ(viewed[i].line, copied[i].line) << "frame " << i;
      }
    }
    if (skip == 0) {
      EXPECT_NE(viewed[0].line, copied[0].line);
    }
  }
}

}  // namespace
}  // namespace node::base
