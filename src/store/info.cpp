/*
 * Reads, writes and updates a session's info.json. Each setter hands a small lambda to
 * update_info_locked, which takes the lock, reads the record through read_info, runs the lambda on
 * it and saves the result through write_info. read_info and write_info take no lock themselves, so
 * a change that depends on the current record belongs in update_info_locked.
 */
#include "store/info.hpp"

#include "platform/file_lock.hpp"
#include "store/atomic.hpp"
#include "store/store_file.hpp"

namespace orv::store {

base::Json json_write(const PidValue& pid) {
  if (const auto* number = std::get_if<std::uint32_t>(&pid.value)) return base::Json(*number);
  return base::Json(std::get<std::string>(pid.value));
}

base::Status json_read(const base::Json& json, PidValue& out) {
  // The number form is tried first; a string stays a string even when it holds only digits.
  std::uint32_t number = 0;
  // A number that read_json_into refuses for a u32 is no string either, so it ends in the error
  // below with out left as it was.
  if ((json.is_number_unsigned() || json.is_number_integer()) && base::read_json_into(json, number).ok()) {
    out.value = number;
    return base::ok();
  }
  if (json.is_string()) {
    out.value = json.get<std::string>();
    return base::ok();
  }
  return base::invalid_data("data did not match any variant of untagged enum PidValue");
}

base::Result<InfoJson> parse_info(std::string_view text) {
  return base::parse_record<InfoJson>(text, store_parse_options());
}

base::Result<std::string> info_text(const InfoJson& info) { return base::dump_json(base::write_json(info)); }

std::optional<InfoJson> read_info(const Path& session_dir) {
  const Path path = session_dir / "info.json";
  // Another program may be between its own writes; retrying at once is cheap and usually wins.
  for (int attempt = 0; attempt < INFO_READ_ATTEMPTS; ++attempt) {
    // Reading and parsing form one attempt, so text caught half-written fails to parse and is then
    // fetched anew instead of being parsed again.
    auto info = guard_memory(path, [&]() -> base::Result<InfoJson> {
      ORV_TRY_ASSIGN(auto text, read_store_text(path));
      return parse_info(text);
    });
    if (info.ok()) return std::move(info).value();
  }
  return std::nullopt;
}

base::Status write_info(const Path& session_dir, const InfoJson& info) {
  const Path path = session_dir / "info.json";
  return guard_memory(path, [&]() -> base::Status {
    auto text = info_text(info);
    if (!text.ok()) return base::invalid_data(text.error().message);
    return write_atomic(path, base::as_bytes(*text));
  });
}

base::Status update_info_locked(const Path& session_dir, const std::function<void(InfoJson&)>& setter) {
  // The lock comes before the read. If the record were read first, a change saved by another
  // updater in between would be lost in the rewrite.
  ORV_TRY_ASSIGN(platform::FileLock lock,
                 platform::FileLock::acquire_for(session_dir / ".info.lock", INFO_LOCK_WAIT, 0600));
  auto info = read_info(session_dir);
  // An update never creates info.json and never replaces one it could not parse.
  if (!info) return base::make_error(base::ErrorKind::NotFound, "info.json absent or unreadable");
  // The setter works on the copy in memory, so a failure here returns before the file is touched.
  auto set = guard_memory(session_dir / "info.json", [&]() -> base::Status {
    setter(*info);
    return base::ok();
  });
  if (!set.ok()) return set;
  // The lock is held until `lock` goes out of scope, after the whole replace.
  return write_info(session_dir, *info);
}

base::Status set_info_driven_by(const Path& session_dir, std::optional<std::string> driven_by) {
  return update_info_locked(session_dir, [&](InfoJson& info) { info.driven_by = driven_by; });
}

base::Status set_info_viewer_count(const Path& session_dir, std::uint32_t count) {
  return update_info_locked(session_dir, [&](InfoJson& info) {
    // An empty optional is left out of the text by omit_if_absent, which is how a count of 0 drops
    // the key.
    info.viewer_count = count > 0 ? std::optional<std::uint32_t>(count) : std::nullopt;
  });
}

base::Status set_info_input_backpressure(const Path& session_dir, bool backed_up) {
  return update_info_locked(session_dir, [&](InfoJson& info) {
    info.input_backpressure = backed_up ? std::optional<bool>(true) : std::nullopt;
  });
}

}  // namespace orv::store
