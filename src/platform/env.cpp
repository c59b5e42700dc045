/*
 * Reads and changes the process environment under one mutex. The single-variable lookups each
 * narrow the copy env_raw made, so they take no lock themselves. The mutex is not recursive: code
 * holding it must not call back into these functions.
 */
#include "platform/env.hpp"

#include <cstdlib>
#include <mutex>

#include "base/utf8.hpp"

extern char** environ;

namespace orv::platform {

namespace {

std::mutex& env_mutex() {
  // Built on first use, so a lookup made during static initialization finds it ready.
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::optional<std::string> env_raw(const char* name) {
  std::lock_guard lock(env_mutex());
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  // Copied before the lock is released, since a later setenv may invalidate getenv's pointer.
  return std::string(raw);
}

EnvValue env_lookup(const char* name) {
  auto raw = env_raw(name);
  if (!raw) return {EnvValue::State::NotPresent, {}};
  if (!base::is_valid_utf8(*raw)) return {EnvValue::State::NotUnicode, std::move(*raw)};
  return {EnvValue::State::Text, std::move(*raw)};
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

std::vector<std::string> env_entries() {
  std::lock_guard lock(env_mutex());
  std::vector<std::string> entries;
  // environ itself can be null, for example after clearenv.
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

void env_set(const char* name, const std::optional<std::string>& value) {
  std::lock_guard lock(env_mutex());
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace orv::platform
