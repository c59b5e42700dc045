/*
 * Reads and creates the node's identity secret, stored as lowercase hex in an owner-only file.
 * Creation writes a temporary file and links it to the final name, so an existing key stays
 * untouched. load_or_create_identity_key ties both together: it reads, creates on a missing file,
 * then reads again, so the result comes from what is on disk.
 */
#include "store/identity_key.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "base/hex.hpp"
#include "platform/file_mode.hpp"
#include "platform/fs.hpp"
#include "platform/process_ids.hpp"
#include "store/perch.hpp"

namespace orv::store {
namespace {

constexpr std::uint64_t IDENTITY_READ_LIMIT = 4096;

bool is_lower_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Keeps the error kind, because load_or_create_identity_key must still recognise NotFound after
// the message is wrapped.
base::Error cannot_read(const Path& file, const base::Error& why) {
  return base::make_error(why.kind, "cannot read " + file.string() + ": " + why.message);
}

// Four octal digits as chmod shows them: decimal 420 becomes "0644".
std::string mode_text(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

}  // namespace

Path identity_key_path() { return identity_dir() / "identity.key"; }

base::Result<IdentitySecret> read_identity_key(const Path& file) {
  auto mode = platform::file_mode_bits(file);
  if (!mode.ok()) return cannot_read(file, mode.error());
  // The mask covers the group and other bits: 0600 passes, while 0640 leaves 040 and is refused
  // before the content is read.
  if ((*mode & 077) != 0) {
    return base::invalid_data("identity " + file.string() + " may be read by others (mode " +
                              mode_text(*mode) + "); it must be owner-only");
  }
  auto read = platform::read_file(file, IDENTITY_READ_LIMIT);
  if (!read.ok()) {
    // read_file's errors already name the file.
    return base::make_error(read.error().kind, "cannot read " + file.string() + ": " + read.error().message);
  }
  const std::string text = std::move(read).value();
  // The length must match exactly, so even a trailing newline makes the file invalid.
  if (text.size() != 2 * IDENTITY_SECRET_LEN || !is_lower_hex(text))
    return base::invalid_data("bad identity in " + file.string() +
                              ": not exactly 64 lowercase hex characters");
  IdentitySecret secret{};
  auto decoded = base::hex_decode_into(text, secret);
  if (!decoded.ok())
    return base::invalid_data("bad identity in " + file.string() + ": " + decoded.error().message);
  return secret;
}

base::Status create_identity_key(const Path& file, const IdentitySecret& secret) {
  if (file.has_parent_path())
    ORV_TRY(platform::create_dir_all(file.parent_path(), platform::SECRET_DIR_MODE));
  // Written whole under a name of this process's own, then linked into place: link refuses an
  // existing target, so a key already there is never replaced and no reader sees half a key.
  Path temp = file;
  // The process id keeps two processes from writing the same temporary file; a leftover under this
  // name is removed first.
  temp += ".new-" + std::to_string(platform::current_process_id());
  (void)platform::remove_path(temp);
  const std::string text = base::hex_encode(secret);
  platform::WriteOptions options;
  options.mode = platform::SECRET_FILE_MODE;
  options.enforce_mode = true;
  options.sync = true;
  options.no_follow = true;
  base::Status written = platform::write_file(temp, base::as_bytes(text), options);
  if (!written.ok()) {
    (void)platform::remove_path(temp);
    return written;
  }
  // Linking gives the finished file its second name. The temporary name is then dropped whether or
  // not the link succeeded.
  const int linked = platform::link_path(temp, file);
  (void)platform::remove_path(temp);
  // load_or_create_identity_key searches the message for "already exists", so this wording must
  // change in both places together.
  if (linked == EEXIST) return base::invalid_input("identity " + file.string() + " already exists");
  if (linked != 0) return base::errno_error(linked, file.string());
  // Syncs the directory so the new name can survive a power loss; its result is ignored as the key
  // is already in place.
  if (file.has_parent_path()) (void)platform::sync_dir(file.parent_path());
  return base::ok();
}

base::Result<IdentitySecret> load_or_create_identity_key(const Path& file, const IdentitySecret& fresh) {
  auto existing = read_identity_key(file);
  // Creation follows a missing file alone. A key with a wide mode or bad content is reported, not
  // replaced by a new identity.
  if (existing.ok() || existing.error().kind != base::ErrorKind::NotFound) return existing;
  base::Status created = create_identity_key(file, fresh);
  // Another process may have created it between the read and the link: its key wins.
  if (!created.ok() && created.error().message.find("already exists") == std::string::npos)
    return created.error();
  // Reading back makes a process that lost the race return the winner's key instead of its own
  // fresh one.
  return read_identity_key(file);
}

}  // namespace orv::store
