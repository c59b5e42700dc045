#include "platform/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "base/bytes.hpp"
#include "support/socket_file.hpp"
#include "support/store_temp_home.hpp"

namespace orv::platform {
namespace {

using testsupport::TempDir;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Fs, WriteThenReadBack) {
  TempDir dir;
  auto file = dir.path() / "a.txt";
  ASSERT_TRUE(write_file(file, base::as_bytes("hello")).ok());
  auto text = read_file(file);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "hello");
  // Truncates a longer old content.
  ASSERT_TRUE(write_file(file, base::as_bytes("hi"), {.sync = true}).ok());
  EXPECT_EQ(read_file(file).value(), "hi");
  ASSERT_TRUE(write_file(file, {}).ok());
  EXPECT_EQ(read_file(file).value(), "");
}

// Only a regular file is read, and within its bound: a FIFO, a directory or a device in the
// file's place is refused at once, naming the file, instead of waiting or reading for ever.
TEST(Fs, OnlyRegularFilesAreReadWithinTheirBound) {
  TempDir dir;
  const auto fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = dir.path() / "zero.json";
  std::filesystem::create_symlink("/dev/zero", zero);
  const auto sub = dir.path() / "dir.json";
  std::filesystem::create_directory(sub);
  for (const auto& odd : {fifo, zero, sub}) {
    SCOPED_TRACE(odd.string());
    auto text = read_file(odd);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().kind, base::ErrorKind::InvalidData);
    EXPECT_EQ(text.error().message, odd.string() + ": not a regular file");
  }
  const auto file = dir.path() / "big.json";
  ASSERT_TRUE(write_file(file, base::as_bytes("0123456789")).ok());
  EXPECT_EQ(read_file(file, 10).value(), "0123456789");
  auto big = read_file(file, 9);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, file.string() + ": larger than 9 bytes");
  // Nor does an append wait for a FIFO's reader.
  auto append = open_for_append(fifo);
  ASSERT_FALSE(append.ok());
  EXPECT_FALSE(open_for_append(zero).ok());
}

// A socket answers an open as no file does (ENXIO); it is not a regular file either. A link
// where none may be followed is refused as one, and an append through it creates nothing.
TEST(Fs, ASocketIsNotARegularFileAndALinkIsRefusedWhereNotFollowed) {
  TempDir dir;
  const auto sock = dir.path() / "s";
  ASSERT_NO_FATAL_FAILURE(testsupport::make_socket_file(sock));
  EXPECT_EQ(read_file(sock).error().message, sock.string() + ": not a regular file");
  EXPECT_EQ(open_regular_file(sock).error().message, sock.string() + ": not a regular file");
  EXPECT_EQ(open_for_append(sock).error().message, sock.string() + ": not a regular file");
  const auto link = dir.path() / "link";
  const auto target = dir.path() / "target";
  std::filesystem::create_symlink(target, link);
  auto appended = open_for_append(link, {.no_follow = true});
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().message, link.string() + ": a symbolic link, which is not followed");
  EXPECT_NE(base::detail_of<FileRefusal>(appended.error()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(target));
  ASSERT_TRUE(write_file(target, base::as_bytes("x")).ok());
  EXPECT_EQ(open_regular_file(link, true).error().message,
            link.string() + ": a symbolic link, which is not followed");
  EXPECT_TRUE(open_regular_file(link).ok());
  // An error of the operating system names the file too, and is no refusal.
  auto missing = read_file(dir.path() / "absent");
  EXPECT_EQ(missing.error().message.rfind((dir.path() / "absent").string() + ": ", 0), 0u);
  EXPECT_EQ(base::detail_of<FileRefusal>(missing.error()), nullptr);
}

TEST(Fs, MissingDirectoryIsNotFound) {
  TempDir dir;
  auto status = write_file(dir.path() / "no" / "a.txt", base::as_bytes("x"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, base::ErrorKind::NotFound);
  auto read = read_file(dir.path() / "absent");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, base::ErrorKind::NotFound);
}

TEST(Fs, SecretModeEnforcedOnExistingFile) {
  TempDir dir;
  auto file = dir.path() / "secret";
  ASSERT_TRUE(write_file(file, base::as_bytes("x"), {.mode = 0644, .enforce_mode = true}).ok());
  EXPECT_EQ(mode_of(file), 0644u & ~0022u);
  ASSERT_TRUE(write_file(file, base::as_bytes("y"), {.mode = SECRET_FILE_MODE, .enforce_mode = true}).ok());
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(Fs, CreateDirAllMakesEveryAncestor) {
  TempDir dir;
  auto deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(create_dir_all(deep, SECRET_DIR_MODE).ok());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  // An existing directory is no error.
  EXPECT_TRUE(create_dir_all(deep).ok());
  // A file in the way is.
  ASSERT_TRUE(write_file(dir.path() / "f", base::as_bytes("")).ok());
  EXPECT_FALSE(create_dir_all(dir.path() / "f" / "g").ok());
}

TEST(Fs, WriteAllReportsWriteErrors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Writing into a pipe without reader fails (EPIPE) instead of hanging; SIGPIPE is ignored here.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto status = write_all(fds[1], base::as_bytes("data"));
  ::signal(SIGPIPE, old);
  ::close(fds[1]);
  EXPECT_FALSE(status.ok());
}

TEST(Fs, RenameAndRemoveGiveErrno) {
  TempDir dir;
  auto a = dir.path() / "a";
  auto b = dir.path() / "b";
  ASSERT_TRUE(write_file(a, base::as_bytes("1")).ok());
  ASSERT_TRUE(write_file(b, base::as_bytes("2")).ok());
  EXPECT_EQ(rename_path(a, b), 0);
  EXPECT_EQ(read_file(b).value(), "1");
  EXPECT_EQ(rename_path(a, b), ENOENT);
  EXPECT_EQ(remove_path(b), 0);
  EXPECT_EQ(remove_path(b), ENOENT);
  EXPECT_TRUE(sync_dir(dir.path()).ok());
}

TEST(Fs, PrivateDirectoryAndItsEntries) {
  TempDir dir;
  const auto inner = dir.path() / "inner";
  EXPECT_EQ(make_dir(inner, SECRET_DIR_MODE), 0);
  EXPECT_NE(make_dir(inner, SECRET_DIR_MODE), 0);  // exists already
  EXPECT_TRUE(is_own_dir(inner));
  EXPECT_TRUE(is_private_dir(inner));
  ASSERT_TRUE(write_file(inner / "a", base::as_bytes("x")).ok());
  EXPECT_FALSE(is_own_dir(inner / "a"));
  EXPECT_FALSE(is_executable_file(inner / "a"));
  auto names = dir_entry_names(inner);
  EXPECT_NE(std::find(names.begin(), names.end(), "a"), names.end());
  EXPECT_TRUE(dir_entry_names(inner / "missing").empty());
}

}  // namespace
}  // namespace orv::platform
