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

// Why a test that counts the process's threads cannot run under ThreadSanitizer.
inline constexpr const char* kTsanAddsAThread =
    "ThreadSanitizer starts a thread of its own with the first thread a test creates, which "
    "a count of the process's threads takes for one left running";

}  // namespace node::testing
