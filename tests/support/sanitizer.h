// Whether this build runs under a sanitizer, for the few tests whose subject it
// changes; such a test skips itself there and says why.
#pragma once

namespace node::testing {

// GCC says so by a macro of its own, clang by __has_feature.
#if defined(__has_feature)
#define NODE_TESTING_HAS_FEATURE(feature) __has_feature(feature)
#else
#define NODE_TESTING_HAS_FEATURE(feature) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || NODE_TESTING_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || NODE_TESTING_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// Whether the build maps a sanitizer's shadow memory, which a limit on the address
// space leaves no room for.
inline constexpr bool kShadowMemory = kAddressSanitizer || kThreadSanitizer;

// Why a test that counts the process's threads cannot run under ThreadSanitizer.
inline constexpr const char* kTsanAddsAThread =
    "ThreadSanitizer starts a thread of its own with the first thread a test creates, which "
    "a count of the process's threads takes for one left running";

}  // namespace node::testing
