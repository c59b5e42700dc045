#pragma once
// The process environment, read and written in one place under one lock: POSIX leaves
// getenv racing setenv undefined, and the broker spawns children (which copy the whole
// environment) while other threads read or change single variables.

#include <optional>
#include <string>
#include <vector>

namespace orv::platform {

struct EnvValue {
  enum class State { NotPresent, NotUnicode, Text };
  State state = State::NotPresent;
  std::string value;  // the raw bytes for NotUnicode, the text for Text

  bool is_text() const { return state == State::Text; }
};

// Reads the variable afresh on every call.
EnvValue env_lookup(const char* name);

// The variable's raw bytes when it is present (possibly empty and not UTF-8), else none.
std::optional<std::string> env_raw(const char* name);

// The variable's value when it is present and valid UTF-8 (possibly empty), else none.
std::optional<std::string> env_text(const char* name);

// The variable's value when it is present, valid UTF-8 and not empty, else none.
std::optional<std::string> env_nonempty_text(const char* name);

// Every "NAME=value" entry, copied at one instant.
std::vector<std::string> env_entries();

// Sets the variable, or removes it for none.
void env_set(const char* name, const std::optional<std::string>& value);

}  // namespace orv::platform
