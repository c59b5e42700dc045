#pragma once
// Chunk texts and their counting: how the brain-restart tests tell each chunk apart.

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::itest {

// "<CHUNK-{}>" with the number zero-padded to at least four digits.
std::string chunk_text(std::uint64_t n);

// Non-overlapping occurrences of `needle` found from the left; 0 for an empty needle.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle);

}  // namespace orv::itest
