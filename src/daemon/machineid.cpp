/*
 * Derives a stable machine id by hashing a fixed prefix and the trimmed raw id. A changed prefix
 * or trimming rule would give the same machine a different id.
 */
#include "daemon/machineid.hpp"

#include "base/bytes.hpp"
#include "daemon/release.hpp"
#include "platform/machine_guid.hpp"

namespace orv::daemon {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

// An all-whitespace text gives an empty view. For two spaces, "abc" and a newline, first is 2 and
// last is 4, so three characters remain.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string derive_machine_id(std::string_view raw_id) {
  std::string input(kMachineIdPrefix);
  input.append(trim(raw_id));
  return sha256_hex(base::as_bytes(input));
}

// Returns the platform's value as it is, without passing it through derive_machine_id.
std::optional<std::string> machine_id_from_registry() { return platform::machine_guid(); }

}  // namespace orv::daemon
