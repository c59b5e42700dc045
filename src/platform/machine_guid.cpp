/*
 * Reads small text files in turn and returns the trimmed content of the first that has any; a file
 * that is missing, unreadable, oversized or blank just passes the turn on.
 */
#include "platform/machine_guid.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <string_view>

namespace orv::platform {

namespace {

constexpr std::string_view SPACE = " \t\r\n\v\f";

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(SPACE);
  // A tab, "ab" and a newline give first 1 and last 2, so two characters from index 1 remain.
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> machine_guid_from(std::span<const std::filesystem::path> candidates) {
  for (const auto& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    // Read one byte past the limit, never the whole of an oversized file.
    std::string text(MACHINE_GUID_LIMIT + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the eof and fail bits, which is the normal case, so only
    // bad() is tested and gcount() gives the real length.
    if (in.bad()) continue;
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > MACHINE_GUID_LIMIT) continue;
    auto value = trimmed(text);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::optional<std::string> machine_guid() {
  const std::array<std::filesystem::path, 2> candidates{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return machine_guid_from(candidates);
}

}  // namespace orv::platform
