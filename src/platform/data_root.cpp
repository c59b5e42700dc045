/*
 * Picks the per-user data directory from the first usable environment variable and, when none
 * serves, builds an error that quotes a malformed USERPROFILE in escaped form.
 */
#include "platform/data_root.hpp"

#include <cstdio>
#include <string>

#include "platform/env.hpp"

namespace orv::platform {

namespace {

// A raw value in a readable, escaped form for the error text.
std::string escaped_text(const std::string& raw) {
  std::string out = "\"";
  for (unsigned char c : raw) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      // An escape is four characters and a terminator, so it fits in 8: a newline becomes \x0A,
      // and a two-byte UTF-8 letter becomes two escapes.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  out += "\"";
  return out;
}

}  // namespace

base::Result<std::filesystem::path> default_data_root() {
  if (auto local = env_nonempty_text("LOCALAPPDATA")) return std::filesystem::path(*local) / "orv-core";
  // The full lookup result is kept because its state and raw bytes feed the error below. An empty
  // value passes and gives a relative path.
  EnvValue profile = env_lookup("USERPROFILE");
  if (profile.is_text()) return std::filesystem::path(profile.value) / "AppData" / "Local" / "orv-core";
  if (auto xdg = env_nonempty_text("XDG_DATA_HOME")) return std::filesystem::path(*xdg) / "orv-core";
  if (auto home = env_nonempty_text("HOME"))
    return std::filesystem::path(*home) / ".local" / "share" / "orv-core";
  std::string reason = profile.state == EnvValue::State::NotPresent
                           ? "NotPresent"
                           : "NotUnicode(" + escaped_text(profile.value) + ")";
  return base::other_error("LOCALAPPDATA or USERPROFILE must be set on Windows: " + reason);
}

}  // namespace orv::platform
