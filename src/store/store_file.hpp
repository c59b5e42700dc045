#pragma once
// What the JSON stores share: tolerant loading, the setting aside of a damaged file before a
// save replaces it, and the save sequence (directory, text, atomic replace).

#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "store/atomic.hpp"

namespace orv::store {

// Store files refuse a byte-order mark and, unless a store says otherwise, any repeated key.
base::ParseOptions store_parse_options();

// The file's text when it can be read and is valid UTF-8.
base::Result<std::string> read_store_text(const Path& path);

// When the file exists but cannot be read or does not pass `parses`, renames it to
// "<name>.corrupt-<unix ms>" and writes one diagnostic line, so that the save that follows a
// tolerant (empty) load never destroys what the old file held. A failed rename fails, and the
// caller then must not save.
base::Status set_aside_if_unreadable(const Path& path, const std::function<bool(std::string_view)>& parses);

// Creates the file's directory (0700, the stores live in the private identity directory),
// sets a damaged old file aside, then replaces the file with the text.
base::Status save_store_text(const Path& path, std::string_view text, FileSecrecy secrecy,
                             const std::function<bool(std::string_view)>& parses);

}  // namespace orv::store
