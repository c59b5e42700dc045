// A store update while no descriptor is left for reading its file: the update fails naming the
// file, the file stays where it is byte for byte, and the next update keeps every entry.
// Descriptor exhaustion breaks the sanitizers' own runtime (UndefinedBehaviorSanitizer probes
// memory through a pipe), so these run in the build without them (scripts/test's plain stage).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace orv::store
