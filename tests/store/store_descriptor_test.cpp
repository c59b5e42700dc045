// A store update while no descriptor is left for reading its file: the update fails naming the
// file, the file stays where it is byte for byte, and the next update keeps every entry.
// Descriptor exhaustion breaks the sanitizers' own runtime (UndefinedBehaviorSanitizer probes
// memory through a pipe), so these run in the build without them (scripts/test's plain stage).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "store/peeraddrs.hpp"
#include "support/file_text.hpp"
#include "support/sanitizers.hpp"
#include "support/store_temp_home.hpp"
#include "three_stores.hpp"

namespace orv::store {
namespace {

using testsupport::file_text;
using testsupport::TempDir;

// Takes every free descriptor but `spare` (under a soft limit lowered for the purpose) for as
// long as it lives.
class DescriptorsTaken {
 public:
  explicit DescriptorsTaken(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low{256, old_.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
    for (int i = 0; i < spare && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  rlimit old_{};
  std::vector<int> taken_;
};

TEST(StoreDescriptors, NoDescriptorForTheReadFailsTheUpdateAndLeavesTheFile) {
  ORV_SKIP_UNDER_SANITIZERS("descriptor exhaustion breaks the sanitizers' own runtime");
  for (const auto& store : three_stores()) {
    SCOPED_TRACE(store.file);
    TempDir dir;
    const Path path = dir.path() / store.file;
    ASSERT_TRUE(store.add(path, 1).ok());
    ASSERT_TRUE(store.add(path, 2).ok());
    const std::string before = file_text(path);
    base::Status added;
    {
      // One for the store's lock; none for its file.
      DescriptorsTaken taken(1);
      added = store.add(path, 3);
    }
    ASSERT_FALSE(added.ok());
    EXPECT_NE(added.error().message.find(path.string() + ": Too many open files"), std::string::npos)
        << added.error().message;
    EXPECT_EQ(file_text(path), before);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
    ASSERT_TRUE(store.add(path, 3).ok());
    EXPECT_EQ(store.count(path), 3u);
  }
}

// The same for memory: a store update in a process whose address space cannot hold the parsed
// store fails naming the file, the process goes on (no std::bad_alloc reaches terminate), and
// the file keeps its bytes. In a child process, whose address space alone is limited; the
// sanitizers' runtime reserves far more address space than any limit leaves.
TEST(StoreDescriptors, NoMemoryForTheStoreFailsTheUpdateAndLeavesTheFile) {
  ORV_SKIP_UNDER_SANITIZERS("an address-space limit breaks the sanitizers' own runtime");
  TempDir dir;
  const Path path = dir.path() / "peer-addrs.json";
  std::string text = "{\"addrs\":{";
  for (int i = 0; i < 1'000'000; ++i)
    text += (i ? ",\"peer" : "\"peer") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}}";
  ASSERT_TRUE(platform::write_file(path, base::as_bytes(std::string_view(text))).ok());
  const std::size_t file_bytes = text.size();
  text = {};
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for the file's text, not for the store it parses into.
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages <= 0) ::_exit(3);
    const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    rlimit cap{now + 2 * file_bytes, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(4);
    auto added = record_peer_addr(path, "one-more", base::Json(1));
    if (added.ok()) ::_exit(1);
    ::_exit(added.error().message == path.string() + ": out of memory" ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the update ended the process (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: the update succeeded, 2: its error did not name the file as out of memory";
  EXPECT_EQ(std::filesystem::file_size(path), file_bytes);
}

}  // namespace
}  // namespace orv::store
