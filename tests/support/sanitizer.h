// Whether this build runs under ThreadSanitizer, for the few tests whose subject it
// changes; such a test skips itself there and says why.
#pragma once

namespace node::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// Why a node under ThreadSanitizer does not handle a signal sent while it runs: the
// sanitizer delivers a signal only once the thread enters a call it counts as
// blocking, and the node waits for its exit signal in read(), which is not one.
inline constexpr const char* kTsanDefersSignals =
    "ThreadSanitizer defers a signal until a call it counts as blocking; the node waits in "
    "read(), so a signal to a running node is never handled";

// Why a test that counts the process's threads cannot run under ThreadSanitizer.
inline constexpr const char* kTsanAddsAThread =
    "ThreadSanitizer starts a thread of its own with the first thread a test creates, which "
    "a count of the process's threads takes for one left running";

}  // namespace node::testing
