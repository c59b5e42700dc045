#pragma once
// What the JSON stores (roster, subnets, peer addresses, attachment) share: the tolerant load,
// the setting aside of a damaged file before a save replaces it, the save sequence (directory,
// text, atomic replace) and the read-modify-write under the store's lock. A store describes its
// file once (StoreFormat) and keeps only its own record, texts and changes.

#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/result.hpp"
#include "store/atomic.hpp"
#include "store/store_lock.hpp"

namespace orv::store {

// Store files refuse a byte-order mark and, unless a store says otherwise, any repeated key.
base::ParseOptions store_parse_options();

// The file's text when it can be read and is valid UTF-8.
base::Result<std::string> read_store_text(const Path& path);

// Whether an error of read_store_text says what the file is (not a regular file, beyond the
// bound, not UTF-8), so that it can never be read as a store, rather than that this read
// failed (no descriptor or memory left, an I/O error), which may pass.
bool is_lasting_refusal(const base::Error& error);

// "<path>: <message>", unless the message already names the file (or its lock or temporary
// file, whose names start with the store's).
base::Error naming_file(const Path& path, base::Error error);

// What an allocation that failed while reading or writing a store comes back as.
base::Error store_out_of_memory(const Path& path);

// Runs `f` (which returns a base::Status or base::Result), so that running out of memory fails
// this read or update with an error naming the file instead of ending the process: nothing in
// the store code lets std::bad_alloc escape.
template <class F>
auto guard_memory(const Path& path, F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (const std::bad_alloc&) {
    return store_out_of_memory(path);
  }
}

// When the file exists and was read whole but is not UTF-8 or does not pass `parses`, or it is
// not a regular file (or is beyond the bound), renames it to "<name>.corrupt-<unix ms>" and
// writes one diagnostic line, so that the save that follows a tolerant (empty) load never
// destroys what the old file held. A read that failed (an open or read error) fails with that
// error, naming the file, and leaves the file where it is; so does a failed rename, and the
// caller then must not save.
base::Status set_aside_if_unreadable(const Path& path, const std::function<bool(std::string_view)>& parses);

// Creates the file's directory (0700, the stores live in the private identity directory),
// sets a damaged old file aside, then replaces the file with the text. A text that the loads
// would refuse as beyond their bound (READ_FILE_LIMIT) is not written: the save fails, naming
// the file, and the old file stays.
base::Status save_store_text(const Path& path, std::string_view text, FileSecrecy secrecy,
                             const std::function<bool(std::string_view)>& parses);

// How one store reads and writes its file. `parse` also judges an old file before a save
// replaces it; `io_error`, when set, is the store's display of a failure of its file (the lock,
// the text or the save), and without it such a failure comes back as it is.
template <class Store>
struct StoreFormat {
  base::Result<Store> (*parse)(std::string_view text);
  base::Result<std::string> (*text)(const Store& store);
  FileSecrecy secrecy = FileSecrecy::Shared;
  base::Error (*io_error)(const base::Error& cause) = nullptr;
};

// A failure of the store's file, naming the file, in the store's display.
template <class Store>
base::Error store_io_error(const StoreFormat<Store>& format, const Path& path, const base::Error& cause) {
  base::Error named = naming_file(path, cause);
  return format.io_error != nullptr ? format.io_error(named) : named;
}

// The tolerant load: a missing, unreadable or unparsable file is the empty store.
template <class Store>
Store load_json_store(const Path& path, base::Result<Store> (*parse)(std::string_view)) {
  auto loaded = guard_memory(path, [&]() -> base::Result<Store> {
    auto text = read_store_text(path);
    if (!text.ok()) return Store{};
    auto store = parse(*text);
    if (!store.ok()) return Store{};
    return std::move(store).value();
  });
  if (!loaded.ok()) return {};
  return std::move(loaded).value();
}

// The load before a change is saved: a missing file, or one the save will set aside, is the
// empty store, but a read that failed fails, so that no change is saved over a store that
// merely could not be read just now.
template <class Store>
base::Result<Store> load_json_store_for_update(const Path& path,
                                               base::Result<Store> (*parse)(std::string_view)) {
  return guard_memory(path, [&]() -> base::Result<Store> {
    auto text = read_store_text(path);
    if (!text.ok()) {
      if (text.error().kind == base::ErrorKind::NotFound || is_lasting_refusal(text.error())) return Store{};
      return std::move(text).error();
    }
    auto store = parse(*text);
    if (!store.ok()) return Store{};
    return std::move(store).value();
  });
}

// Writes the store's text with save_store_text, an old file judged by the store's parser.
template <class Store>
base::Status save_json_store(const StoreFormat<Store>& format, const Store& store, const Path& path) {
  auto saved = guard_memory(path, [&]() -> base::Status {
    ORV_TRY_ASSIGN(auto text, format.text(store));
    return save_store_text(path, text, format.secrecy,
                           [&](std::string_view old) { return format.parse(old).ok(); });
  });
  if (!saved.ok()) return store_io_error(format, path, saved.error());
  return base::ok();
}

// The read-modify-write of a store file: under the store's lock, loads the file as it is now
// (load_json_store_for_update), runs `change` on it and saves the result, so what another
// writer saved meanwhile is kept. A failed `change` saves nothing and its error comes back
// unchanged.
template <class Store>
base::Status update_json_store(const StoreFormat<Store>& format, const Path& path,
                               const std::function<base::Status(Store&)>& change) {
  auto lock = lock_store(path);
  if (!lock.ok()) return store_io_error(format, path, lock.error());
  auto store = load_json_store_for_update(path, format.parse);
  if (!store.ok()) return store_io_error(format, path, store.error());
  // A change that runs out of memory saves nothing, and fails as the store's file does.
  base::Status changed = base::ok();
  try {
    changed = change(*store);
  } catch (const std::bad_alloc&) {
    return store_io_error(format, path, store_out_of_memory(path));
  }
  ORV_TRY(changed);
  return save_json_store(format, *store, path);
}

}  // namespace orv::store
