#pragma once
// File-system calls of the stores and the journal: whole-file reads and writes, reads of a
// regular file piece by piece, forced writes, directories and renames, each reporting the
// operating system's error as a value that names the file.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/fd.hpp"
#include "platform/fd_io.hpp"

namespace orv::platform {

// Permission bits of created files and directories (before the umask).
inline constexpr mode_t PUBLIC_FILE_MODE = 0644;
inline constexpr mode_t SECRET_FILE_MODE = 0600;
inline constexpr mode_t PUBLIC_DIR_MODE = 0755;
inline constexpr mode_t SECRET_DIR_MODE = 0700;

struct WriteOptions {
  mode_t mode = PUBLIC_FILE_MODE;
  // Set the mode also on a file that already exists (a secret must not stay readable).
  bool enforce_mode = false;
  // Force the data to the storage device before closing.
  bool sync = false;
  // Refuse (ELOOP) to write through a symbolic link at the path.
  bool no_follow = false;
};

// What read_file reads at most unless told otherwise: far beyond any store or info file.
inline constexpr std::uint64_t READ_FILE_LIMIT = 64ull * 1024 * 1024;

// The detail of a refusal to open or read what a path holds: not a regular file (a FIFO, a
// socket, a device, a directory), a symbolic link where none is followed, or a file beyond
// the read's bound. These are lasting properties of the path, unlike the operating system's
// errors (out of descriptors or memory, an I/O error), which may pass.
struct FileRefusal {
  enum class Reason : std::uint8_t { NotRegular, Link, TooLarge };
  Reason reason = Reason::NotRegular;
  friend bool operator==(const FileRefusal&, const FileRefusal&) = default;
};

// The error of an open of `path` that failed with `code`: a refusal (invalid data, "<path>: not
// a regular file" or "<path>: a symbolic link, which is not followed") when the path holds
// something else than a regular file, else the operating system's error after "<path>: ".
base::Error file_open_error(const std::filesystem::path& path, int code);

// The open file at `path` is a regular file, else the not-a-regular-file refusal.
base::Status require_regular(const std::filesystem::path& path, int fd);

// Opens a regular file for reading, without waiting (a FIFO's open would wait for a writer):
// what is not a regular file is refused, and with `no_follow` a symbolic link too.
base::Result<Fd> open_regular_file(const std::filesystem::path& path, bool no_follow = false);

// The whole file as bytes. Only a regular file is read (links followed), and a file of more
// than `limit` bytes is refused. Every error names the file.
base::Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t limit = READ_FILE_LIMIT);

// Creates or truncates the file, writes every byte and closes it. Every error names the file.
base::Status write_file(const std::filesystem::path& path, base::ByteView bytes,
                        const WriteOptions& options = {});

struct AppendOptions {
  mode_t mode = PUBLIC_FILE_MODE;  // of a file created
  // Refuse a symbolic link at the path, a dangling one included: nothing is created where it
  // points.
  bool no_follow = false;
  // Open for reading too (from the start; the writes still go to the end).
  bool readable = false;
};

// Opens the file for appending, creating it when missing. Without waiting: anything but a
// regular file is refused, as open_regular_file refuses it.
base::Result<Fd> open_for_append(const std::filesystem::path& path, const AppendOptions& options = {});

// Makes a write past the process's file size limit (RLIMIT_FSIZE) fail with EFBIG, as a full
// disk fails with ENOSPC, instead of ending the process with SIGXFSZ. Process-wide; a child
// started through platform/ begins with every signal's default again.
void ignore_file_size_signal();

// fdatasync(2), repeated on EINTR: the file's data reaches the storage device.
base::Status sync_data(int fd);

// Cuts (or extends) the open file to `size` bytes, repeated on EINTR.
base::Status truncate_file(int fd, std::uint64_t size);

// Forces a directory's entries (a created or renamed file) to the storage device.
base::Status sync_dir(const std::filesystem::path& dir);

// Creates the directory and every missing ancestor with the given mode; an existing directory
// is success. Newly made directories are made durable in their parents. An error names the
// directory it concerns.
base::Status create_dir_all(const std::filesystem::path& dir, mode_t mode = PUBLIC_DIR_MODE);

// rename(2): 0 on success, else the errno value, so callers can decide about retrying.
int rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// unlink(2) of a file: 0 on success, else the errno value.
int remove_path(const std::filesystem::path& path);

// mkdir(2) of one directory: 0 on success, else the errno value.
int make_dir(const std::filesystem::path& dir, mode_t mode);

// A real directory (not a link to one) owned by this process's user.
bool is_own_dir(const std::filesystem::path& dir);
// An own directory that nobody else may enter, read or write.
bool is_private_dir(const std::filesystem::path& dir);

// The names in a directory ("." and ".." included), in the order the system lists them; none
// when it cannot be opened.
std::vector<std::string> dir_entry_names(const std::filesystem::path& dir);

// An existing regular file (links followed) that this process may execute.
bool is_executable_file(const std::filesystem::path& path);

}  // namespace orv::platform
