#pragma once
// A session's info.json: read-modify-write of the whole file under the exclusive lock of the
// directory's .info.lock, so that updaters in any process never interleave. Any process that
// can open the lock file can hold it for as long as it likes, so an update waits for it only
// a bounded time and then gives up, leaving the file as it was.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/json.hpp"
#include "base/result.hpp"

namespace orv::store {

using Path = std::filesystem::path;

inline constexpr int INFO_READ_ATTEMPTS = 5;
// How long an update waits for .info.lock before it is skipped.
inline constexpr std::chrono::milliseconds INFO_LOCK_WAIT{2000};

// A process id as the creating program wrote it: a u32 number or any text.
struct PidValue {
  std::variant<std::uint32_t, std::string> value;

  friend bool operator==(const PidValue&, const PidValue&) = default;
};
base::Json json_write(const PidValue& pid);
base::Status json_read(const base::Json& json, PidValue& out);

struct MarrowHostError {
  std::string reason;
  std::string ts;
  std::uint32_t attempts = 0;

  friend bool operator==(const MarrowHostError&, const MarrowHostError&) = default;
};

// The file's 20 keys, in their written order. This system sets only driven_by, viewer_count
// and input_backpressure; every other value is carried through a rewrite unchanged.
struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<std::uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<std::uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<MarrowHostError> marrow_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;

  friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

constexpr auto json_record(const MarrowHostError*) {
  using namespace base::json;
  return record("MarrowHostError", field("reason", &MarrowHostError::reason),
                field("ts", &MarrowHostError::ts), field("attempts", &MarrowHostError::attempts));
}

constexpr auto json_record(const InfoJson*) {
  using namespace base::json;
  // The array form needs the first nine values (null for an absent optional one); the rest
  // may be left off.
  constexpr auto leading = omit_if_absent.strict_array();
  return record("InfoJson", field("id", &InfoJson::id), field("started", &InfoJson::started),
                field("pid", &InfoJson::pid), field("session_id", &InfoJson::session_id),
                field("state", &InfoJson::state), field("parent_pid", &InfoJson::parent_pid, leading),
                field("cwd", &InfoJson::cwd, leading), field("status", &InfoJson::status, leading),
                field("last_active_ms", &InfoJson::last_active_ms, leading),
                field("driven_by", &InfoJson::driven_by, omit_if_absent),
                field("viewer_count", &InfoJson::viewer_count, omit_if_absent),
                field("rest_state", &InfoJson::rest_state, omit_if_absent),
                field("dormant_since_ms", &InfoJson::dormant_since_ms, omit_if_absent),
                field("auto_suspend_after_ms", &InfoJson::auto_suspend_after_ms, omit_if_absent),
                field("resources", &InfoJson::resources, omit_if_absent),
                field("home_subnet", &InfoJson::home_subnet, omit_if_absent),
                field("adapter", &InfoJson::adapter, omit_if_absent),
                field("marrow_host_error", &InfoJson::marrow_host_error, omit_if_absent),
                field("controllable", &InfoJson::controllable, omit_if_absent),
                field("input_backpressure", &InfoJson::input_backpressure, omit_if_absent));
}

// Parses the text of an info.json (no byte-order mark, no repeated key).
base::Result<InfoJson> parse_info(std::string_view text);
// Compact text, keys in order, absent optional values left out.
base::Result<std::string> info_text(const InfoJson& info);

// The record, or none when none of 5 immediate attempts could read and parse the file.
std::optional<InfoJson> read_info(const Path& session_dir);
base::Status write_info(const Path& session_dir, const InfoJson& info);
// Locks .info.lock (creating it, owner-only), reads, applies the setter, writes, unlocks. A lock
// that stays held elsewhere for INFO_LOCK_WAIT fails the update with a timed-out error.
base::Status update_info_locked(const Path& session_dir, const std::function<void(InfoJson&)>& setter);

base::Status set_info_driven_by(const Path& session_dir, std::optional<std::string> driven_by);
// 0 removes the key.
base::Status set_info_viewer_count(const Path& session_dir, std::uint32_t count);
// false removes the key; false is never written.
base::Status set_info_input_backpressure(const Path& session_dir, bool backed_up);

}  // namespace orv::store
