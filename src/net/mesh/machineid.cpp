#include "net/mesh/machineid.hpp"

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/machine_guid.hpp"
#include "proto/digest.hpp"
#include "proto/identity.hpp"
#include "store/atomic.hpp"
#include "store/perch.hpp"
#include "store/store_lock.hpp"

namespace orv::net::mesh {

namespace {

constexpr std::string_view SPACE = " \t\r\n\v\f";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(SPACE);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string derive_machine_id(std::string_view raw_id) {
  std::string input(MACHINE_ID_PREFIX);
  input.append(trim(raw_id));
  return base::hex_encode(proto::sha256(base::as_bytes(input)));
}

std::optional<std::string> machine_id_from_registry() { return platform::machine_guid(); }

namespace {

std::optional<std::string> read_machine_id_file(const std::filesystem::path& path) {
  if (auto text = platform::read_file(path); text.ok() && base::is_valid_utf8(*text)) {
    auto raw = trim(*text);
    if (!raw.empty()) return std::string(raw);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> machine_id_file_at(const std::filesystem::path& path) {
  if (auto raw = read_machine_id_file(path)) return raw;
  // Two processes of one data root starting at once must settle on one id: the second one
  // to take the lock finds the first one's file.
  auto lock = store::lock_store(path);
  if (!lock.ok()) return std::nullopt;
  if (auto raw = read_machine_id_file(path)) return raw;
  // Only the public half names the machine; the secret is never kept.
  const std::string raw = proto::public_key_hex(proto::public_key_of(proto::generate_signing_key()));
  if (!store::write_atomic(path, base::as_bytes(raw)).ok()) return std::nullopt;
  return raw;
}

std::optional<std::string> machine_id_file() {
  return machine_id_file_at(store::identity_dir() / "machine-id");
}

std::optional<std::string> machine_id() {
  auto raw = machine_id_from_registry();
  if (!raw) raw = machine_id_file();
  if (!raw) return std::nullopt;
  return derive_machine_id(*raw);
}

}  // namespace orv::net::mesh
