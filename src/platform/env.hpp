#pragma once
// Environment variables as the configuration code reads them: absent, not text, or text.

#include <optional>
#include <string>

namespace orv::platform {

struct EnvValue {
  enum class State { NotPresent, NotUnicode, Text };
  State state = State::NotPresent;
  std::string value;  // the raw bytes for NotUnicode, the text for Text

  bool is_text() const { return state == State::Text; }
};

// Reads the variable afresh on every call.
EnvValue env_lookup(const char* name);

// The variable's value when it is present and valid UTF-8 (possibly empty), else none.
std::optional<std::string> env_text(const char* name);

// The variable's value when it is present, valid UTF-8 and not empty, else none.
std::optional<std::string> env_nonempty_text(const char* name);

}  // namespace orv::platform
