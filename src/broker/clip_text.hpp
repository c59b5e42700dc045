#pragma once
// Clipping of outside text (a command's kind, a value quoted by a decoder) before it goes into
// an error text, so that every answer fits in a frame whatever a client sent.

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::broker {

inline constexpr std::size_t CLIPPED_CHARS = 256;

// `text` itself when it has at most `max_chars` characters, else its first `max_chars`
// characters followed by "…". Characters are UTF-8 sequences: a sequence is never split.
std::string clip_text(std::string_view text, std::size_t max_chars = CLIPPED_CHARS);

}  // namespace orv::broker
