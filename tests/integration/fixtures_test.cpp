/*
 * Pins down what the other tests take for granted about their fixtures: the form of chunk texts,
 * the counting rule, socket names that never repeat, and an attempt to connect that ends in a
 * failure.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

namespace orv::itest {
namespace {

TEST(Fixtures, ChunkTextPadsToFourDigitsOnly) {
  EXPECT_EQ(chunk_text(0), "<CHUNK-0000>");
  EXPECT_EQ(chunk_text(17), "<CHUNK-0017>");
  EXPECT_EQ(chunk_text(9999), "<CHUNK-9999>");
  EXPECT_EQ(chunk_text(10000), "<CHUNK-10000>");
  EXPECT_EQ(chunk_text(12345), "<CHUNK-12345>");
}

TEST(Fixtures, CountOccurrencesIsNonOverlappingFromTheLeft) {
  struct Case {
    std::string_view haystack, needle;
    std::size_t count;
  };
  // In "aaaa" the second match starts after the first one ends, giving 2 and not 3.
  for (const Case& c : {Case{"aaaa", "aa", 2}, Case{"a", "ab", 0}, Case{"abc", "", 0}, Case{"aaa", "aa", 1},
                        Case{"xabyab", "ab", 2}, Case{"", "a", 0}}) {
    EXPECT_EQ(count_occurrences(c.haystack, c.needle), c.count) << c.haystack << " / " << c.needle;
  }
}

TEST(Fixtures, SocketNamesAreUniqueAcrossThreads) {
  std::vector<std::string> left, right;
  std::thread one([&] {
    for (int i = 0; i < 200; ++i) left.push_back(socket_path());
  });
  std::thread two([&] {
    for (int i = 0; i < 200; ++i) right.push_back(socket_path());
  });
  // Each thread fills its own vector, and both are read only after the joins.
  one.join();
  two.join();
  std::set<std::string> all(left.begin(), left.end());
  all.insert(right.begin(), right.end());
  // The set drops repeats, so 400 means that none of the 2 × 200 names came twice.
  EXPECT_EQ(all.size(), 400u);
  EXPECT_EQ(left.front().rfind("orv-daemon-d4b-" + std::to_string(::getpid()) + "-", 0), 0u);
}

TEST(Fixtures, ConnectGivesUpOnANameNobodyListensOn) {
  try {
    (void)connect_brain_retry(socket_path(), std::chrono::seconds(1));
    ADD_FAILURE() << "connected to nobody";
  } catch (const TestFailure& failure) {
    EXPECT_STREQ(failure.what(), "brain could not connect");
  }
}

}  // namespace
}  // namespace orv::itest
