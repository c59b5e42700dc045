#pragma once
// Whether this test program runs under a sanitizer, as g++ (__SANITIZE_*__) and clang
// (__has_feature) each tell it, and the skip of a test that only a build without one can run:
// descriptor exhaustion breaks the sanitizers' own runtimes, and their allocators keep freed
// memory in quarantine, so resident memory says nothing there.
//
//   TEST(X, RunsOutOfDescriptors) {
//     ORV_SKIP_UNDER_SANITIZERS("descriptor exhaustion breaks the sanitizers' own runtime");
//     ...

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORV_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORV_TEST_UNDER_SANITIZER 1
#endif
#endif

#ifdef ORV_TEST_UNDER_SANITIZER
#define ORV_SKIP_UNDER_SANITIZERS(why) GTEST_SKIP() << (why)
#else
#define ORV_SKIP_UNDER_SANITIZERS(why) (void)0
#endif
