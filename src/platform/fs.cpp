/*
 * Opens, reads, writes and syncs files and directories, turning system call failures into values.
 * The open calls go through open_retry; where only a regular file will do, the new descriptor then
 * passes require_regular, and a failed open goes to file_open_error to be explained. Functions
 * that return a Status or Result for a path put that path in the message, while those given only a
 * descriptor cannot. rename_path, remove_path and make_dir return the bare errno value, so callers
 * can branch on it.
 */
#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.hpp"

namespace orv::platform {

namespace {

// Adds close-on-exec to every open, so these descriptors do not leak into a program started later.
// On failure errno is still that of the open, and callers read it straight away.
int open_retry(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Changes only the message of its own copy, so the rest of the error reaches the caller as it was.
base::Error named(const std::filesystem::path& path, base::Error error) {
  error.message = path.string() + ": " + error.message;
  return error;
}

// The attached FileRefusal lets a caller tell the reasons apart without parsing the message.
base::Error refused(const std::filesystem::path& path, FileRefusal::Reason reason) {
  const char* what = reason == FileRefusal::Reason::Link ? ": a symbolic link, which is not followed"
                                                         : ": not a regular file";
  return base::with_detail(base::invalid_data(path.string() + what), FileRefusal{reason});
}

}  // namespace

// Asks the open descriptor rather than the path, so a file swapped in at that name after the open
// cannot change the answer.
base::Status require_regular(const std::filesystem::path& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return named(path, base::errno_error(errno));
  if (!S_ISREG(st.st_mode)) return refused(path, FileRefusal::Reason::NotRegular);
  return base::ok();
}

base::Error file_open_error(const std::filesystem::path& path, int code) {
  // A socket answers an open with ENXIO, a FIFO without a reader answers a write-only open the
  // same way, a directory a write open with EISDIR, and a link the open may not follow gives
  // ELOOP: say what is there instead.
  if (code == ENXIO || code == ELOOP || code == EISDIR) {
    struct stat st {};
    // lstat looks at the last path component itself, so a link is named as one only when it stands
    // there. The open's error arrives as a parameter because these calls overwrite errno.
    if (code == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return refused(path, FileRefusal::Reason::Link);
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return refused(path, FileRefusal::Reason::NotRegular);
  }
  return named(path, base::errno_error(code));
}

base::Result<Fd> open_regular_file(const std::filesystem::path& path, bool no_follow) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer, for ever if none comes.
  Fd fd(open_retry(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | (no_follow ? O_NOFOLLOW : 0)));
  if (fd.get() < 0) return file_open_error(path, errno);
  ORV_TRY(require_regular(path, fd.get()));
  return fd;
}

base::Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t limit) {
  ORV_TRY_ASSIGN(Fd fd, open_regular_file(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return named(path, base::errno_error(errno));
  auto too_large = [&] {
    return base::with_detail(
        base::invalid_data(path.string() + ": larger than " + std::to_string(limit) + " bytes"),
        FileRefusal{FileRefusal::Reason::TooLarge});
  };
  // A file of exactly the limit passes: with a limit of 100, 100 bytes are read and 101 are
  // refused before any buffer is reserved.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  // The size from fstat is only a hint for the reservation; reading goes on until end of input, so
  // a file that reports 0 bytes but has content is still read whole.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return named(path, base::errno_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same bound.
    if (out.size() > limit) return too_large();
  }
  return out;
}

base::Status write_file(const std::filesystem::path& path, base::ByteView bytes,
                        const WriteOptions& options) {
  // O_TRUNC empties an existing file as soon as the open succeeds, so its old contents are gone
  // even if a later step fails.
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | (options.no_follow ? O_NOFOLLOW : 0);
  Fd fd(open_retry(path.c_str(), flags, options.mode));
  if (fd.get() < 0) return named(path, base::errno_error(errno));
  // The mode given to open is reduced by the umask and has no effect on an existing file. Setting
  // it here, before the first byte is written, makes the bits exact for both.
  if (options.enforce_mode && ::fchmod(fd.get(), options.mode) != 0)
    return named(path, base::errno_error(errno));
  if (auto written = write_all(fd.get(), bytes); !written.ok()) return named(path, written.error());
  // This makes the contents durable, not a new file's name; the name needs sync_dir on the parent.
  if (options.sync && ::fdatasync(fd.get()) != 0) return named(path, base::errno_error(errno));
  // Closed here rather than by the destructor so that a close error is reported.
  if (::close(fd.release()) != 0 && errno != EINTR) return named(path, base::errno_error(errno));
  return base::ok();
}

base::Result<Fd> open_for_append(const std::filesystem::path& path, const AppendOptions& options) {
  // Never waits for a FIFO's reader; a regular file takes no notice of O_NONBLOCK.
  const int flags = (options.readable ? O_RDWR : O_WRONLY) | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY |
                    (options.no_follow ? O_NOFOLLOW : 0);
  Fd fd(open_retry(path.c_str(), flags, options.mode));
  if (!fd) return file_open_error(path, errno);
  // A FIFO can still open, for instance when it has a reader, and is turned away here.
  ORV_TRY(require_regular(path, fd.get()));
  return fd;
}

void ignore_file_size_signal() {
  static std::once_flag once;
  // With the signal ignored, a write beyond the file size limit fails with EFBIG instead of ending
  // the process. The setting is process-wide and is inherited across exec.
  std::call_once(once, [] { ::signal(SIGXFSZ, SIG_IGN); });
}

base::Status sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return base::errno_error(errno);
  }
  return base::ok();
}

base::Status truncate_file(int fd, std::uint64_t size) {
  // A size beyond the current end grows the file with zero bytes; the descriptor's offset does not
  // move.
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return base::errno_error(errno);
  }
  return base::ok();
}

base::Status sync_dir(const std::filesystem::path& dir) {
  // The parent_path of a bare name such as "data" is empty, and the directory that holds it is the
  // current one.
  const std::filesystem::path at = dir.empty() ? std::filesystem::path(".") : dir;
  Fd fd(open_retry(at.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) return named(at, base::errno_error(errno));
  if (::fsync(fd.get()) != 0) return named(at, base::errno_error(errno));
  return base::ok();
}

base::Status create_dir_all(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return base::ok();
  // Walk up to the first ancestor that exists, then create downwards.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path at = dir;
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return named(at, base::errno_error(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return named(at, base::errno_error(errno));
    missing.push_back(at);
    std::filesystem::path parent = at.parent_path();
    // A relative path runs out of parents, and the root is its own parent; without both tests the
    // walk would not end.
    if (parent.empty() || parent == at) break;
    at = parent;
  }
  // The list runs from deepest to shallowest, so it is read backwards. For "a/b/c" where only "a"
  // exists it holds "a/b/c", "a/b", and "a/b" is made first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      if (errno != EEXIST) return named(*it, base::errno_error(errno));
      struct stat st {};
      // A trailing slash also leads here: "a/b/" lists both "a/b/" and "a/b", and the second mkdir
      // finds the directory just made.
      if (::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return named(*it, base::errno_error(EEXIST));
      continue;  // made by someone else meanwhile
    }
    std::filesystem::path parent = it->parent_path();
    // Syncing the parent makes the new entry survive a crash before anything is built beneath it.
    ORV_TRY(sync_dir(parent));
  }
  return base::ok();
}

// An existing target file is replaced in one step; a move to another file system fails with EXDEV.
int rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// unlink removes a symbolic link itself, not what it points to.
int remove_path(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int make_dir(const std::filesystem::path& dir, mode_t mode) {
  return ::mkdir(dir.c_str(), mode) == 0 ? 0 : errno;
}

namespace {

// Uses lstat, so a link to a directory counts as a link and fails both directory checks below; so
// does a path that cannot be examined.
std::optional<struct stat> link_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool owned_dir(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == ::getuid(); }

}  // namespace

bool is_own_dir(const std::filesystem::path& dir) {
  auto st = link_status(dir);
  return st && owned_dir(*st);
}

bool is_private_dir(const std::filesystem::path& dir) {
  auto st = link_status(dir);
  // Any group or other bit disqualifies: 0700 passes, while 0750 leaves 050 and fails.
  return st && owned_dir(*st) && (st->st_mode & 077) == 0;
}

// The names come in the order readdir gives them, "." and ".." included. A directory that cannot
// be opened looks the same as one with no names.
std::vector<std::string> dir_entry_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  // Directories often carry the execute bit, as search permission, so access alone would accept
  // them.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace orv::platform
