#pragma once
// The line protocol between the broker and a session's translation child, and the names the
// child may use for keys.
//
// To the child, one compact JSON object per line, tagged by "type":
//   {"type":"init","endpoint_id":"<endpoint>","node":"<machine label>"}
//   {"type":"event","envelope":"<text to inject>"}
//   {"type":"input"}
// From the child, one JSON object per line, the first kind that fits wins:
//   {"key":"ctrl+c"}  {"text":"ls"}  {"delay_ms":20}  {"commit":true}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace orv::broker::translation {

struct KeyCmd {
  struct Key {
    std::string key;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Delay {
    std::uint64_t delay_ms = 0;
    friend bool operator==(const Delay&, const Delay&) = default;
  };
  struct Commit {
    bool commit = false;
    friend bool operator==(const Commit&, const Commit&) = default;
  };

  std::variant<Key, Text, Delay, Commit> value;
  friend bool operator==(const KeyCmd&, const KeyCmd&) = default;
};

// One line's text (already trimmed) as a command. Text that is not JSON fails with the JSON
// reader's message; JSON that fits no kind with "data did not match any variant of untagged enum
// KeyCmd".
base::Result<KeyCmd> decode_key_cmd(std::string_view line);

struct ToBinary {
  struct Init {
    std::string endpoint_id;
    std::string node;
  };
  struct Event {
    std::string envelope;
  };
  struct Input {};

  std::variant<Init, Event, Input> value;
};

// Compact JSON, "type" first, without the line feed. Fails only for text that is not UTF-8.
base::Result<std::string> encode_to_binary(const ToBinary& message);

// The bytes a key name stands for, or none for a name no rule knows. Names ignore case and
// surrounding white space; "ctrl+x" and "c-x" are control chords; any other single character
// stands for itself, its case kept.
std::optional<base::Bytes> key_bytes(std::string_view name);

// The control byte for the rest of a chord name (already lower case), or none.
std::optional<std::uint8_t> ctrl_byte(std::string_view rest);

}  // namespace orv::broker::translation
