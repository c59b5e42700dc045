#include "store/store_file.hpp"

#include <cerrno>
#include <chrono>

#include "base/diag.hpp"
#include "base/utf8.hpp"
#include "platform/fs.hpp"

namespace orv::store {

base::ParseOptions store_parse_options() {
  base::ParseOptions options;
  options.allow_bom = false;
  options.refuse_duplicate_keys = true;
  return options;
}

namespace {

// The detail of a store file that was read whole but is not text.
struct NotUtf8 {
  friend bool operator==(const NotUtf8&, const NotUtf8&) = default;
};

}  // namespace

base::Result<std::string> read_store_text(const Path& path) {
  ORV_TRY_ASSIGN(std::string text, platform::read_file(path));
  if (!base::is_valid_utf8(text))
    return base::with_detail(base::invalid_data("stream did not contain valid UTF-8"), NotUtf8{});
  return text;
}

bool is_lasting_refusal(const base::Error& error) {
  return base::detail_of<platform::FileRefusal>(error) != nullptr ||
         base::detail_of<NotUtf8>(error) != nullptr;
}

base::Error store_out_of_memory(const Path& path) {
  return naming_file(path, base::make_error(base::ErrorKind::Other, "out of memory"));
}

base::Error naming_file(const Path& path, base::Error error) {
  if (error.message.find(path.string()) == std::string::npos)
    error.message = path.string() + ": " + error.message;
  return error;
}

base::Status set_aside_if_unreadable(const Path& path, const std::function<bool(std::string_view)>& parses) {
  auto text = read_store_text(path);
  if (!text.ok()) {
    if (text.error().kind == base::ErrorKind::NotFound) return base::ok();
    // Out of descriptors, of memory, an I/O error: the file may be sound, and stays.
    if (!is_lasting_refusal(text.error())) return naming_file(path, std::move(text).error());
  } else if (parses(*text)) {
    return base::ok();
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  Path aside = path;
  aside += ".corrupt-" + std::to_string(ms.count());
  if (int code = platform::rename_path(path, aside); code != 0) {
    if (code == ENOENT) return base::ok();  // gone meanwhile: nothing left to lose
    return base::errno_error(code, "cannot set aside the unreadable " + path.string());
  }
  // The reason is not shown: parser messages quote file content, and a store may hold secrets.
  base::diag_line("STORE_FILE_SET_ASIDE: ",
                  path.string() + " could not be read as its store; kept as " + aside.string());
  return base::ok();
}

base::Status save_store_text(const Path& path, std::string_view text, FileSecrecy secrecy,
                             const std::function<bool(std::string_view)>& parses) {
  // A file the next load refuses would read as the empty store: keep the old one instead.
  if (text.size() > platform::READ_FILE_LIMIT)
    return base::invalid_input(path.string() + ": the store's text would take " +
                               std::to_string(text.size()) + " bytes, more than the " +
                               std::to_string(platform::READ_FILE_LIMIT) +
                               " bytes a load reads; the file is kept as it was");
  ORV_TRY(create_dir_all(path.parent_path(), platform::SECRET_DIR_MODE));
  ORV_TRY(set_aside_if_unreadable(path, parses));
  return write_atomic(path, base::as_bytes(text), secrecy);
}

}  // namespace orv::store
