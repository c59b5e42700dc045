#include "platform/env.hpp"

#include <cstdlib>

#include "platform/utf8.hpp"

namespace orv::platform {

EnvValue env_lookup(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return {EnvValue::State::NotPresent, {}};
  std::string value(raw);
  if (!is_valid_utf8(value)) return {EnvValue::State::NotUnicode, std::move(value)};
  return {EnvValue::State::Text, std::move(value)};
}

std::optional<std::string> env_text(const char* name) {
  EnvValue v = env_lookup(name);
  if (!v.is_text()) return std::nullopt;
  return std::move(v.value);
}

std::optional<std::string> env_nonempty_text(const char* name) {
  auto v = env_text(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace orv::platform
