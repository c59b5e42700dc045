/*
 * Writes a number as a chunk text, and counts such texts in received bytes by scanning from the
 * left.
 */
#include "chunks.hpp"

#include <cstdio>

namespace orv::itest {

std::string chunk_text(std::uint64_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "<CHUNK-%04llu>", static_cast<unsigned long long>(n));
  return buf;
}

std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  // An empty needle would match without moving `at` forward, so the loop would never end.
  if (needle.empty() || needle.size() > haystack.size()) return 0;
  std::size_t count = 0;
  std::size_t at = 0;
  while (at + needle.size() <= haystack.size()) {
    if (haystack.compare(at, needle.size(), needle) == 0) {
      ++count;
      at += needle.size();
    } else {
      ++at;
    }
  }
  return count;
}

}  // namespace orv::itest
