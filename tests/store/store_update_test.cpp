// Read-modify-writes of one store file from several processes at once: each writer's change
// survives every other's, and no writer fails on the shared temporary name.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "store/peeraddrs.hpp"
#include "store/roster.hpp"
#include "store/store_lock.hpp"
#include "store/subnet.hpp"
#include "support/store_temp_home.hpp"

namespace orv::store {
namespace {

using testsupport::TempDir;

// With 3 writers of 25 rounds each test makes 75 changes. The bodies build numbers as w * 100 + i,
// so ROUNDS must stay at or below 100 for them to be distinct.
constexpr int WRITERS = 3;
constexpr int ROUNDS = 25;

// Consecutive bytes starting at n. The concurrent test passes at most 2 * 100 + 24 = 224, so the
// first bytes of its 75 seeds all differ and no two subnets share a seed.
SubnetSeed writer_seed(int n) {
  SubnetSeed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(n + i);
  return seed;
}

// Runs `round(writer, i)` ROUNDS times in each of WRITERS child processes at once; true when
// every child saw every round succeed.
bool run_writers(const std::function<bool(int writer, int round)>& round) {
  std::vector<pid_t> pids;
  for (int w = 0; w < WRITERS; ++w) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int failed = 0;
      // A failed round is counted and the loop goes on, so the other writers keep their
      // competition for the file. The child ends with _exit, which skips destructors: the TempDir
      // it inherited from the parent must not be cleaned up by a child.
      for (int i = 0; i < ROUNDS; ++i)
        if (!round(w, i)) ++failed;
      ::_exit(failed == 0 ? 0 : 1);
    }
    pids.push_back(pid);
  }
  // Each child is waited for before its status is looked at, so an early failure still reaps the
  // rest, and the caller reads the file only after the last write.
  bool all_ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    all_ok = all_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return all_ok;
}

std::string name_of(int writer, int round) {
  return "w" + std::to_string(writer) + "-" + std::to_string(round);
}

TEST(StoreUpdate, ConcurrentSubnetWritersKeepEverySubnet) {
  TempDir dir;
  const Path path = dir.path() / "identity" / "subnet.json";
  ASSERT_TRUE(run_writers([&](int w, int i) {
    return update_subnets_at(path,
                             [&](SubnetStore& store) {
                               // The callback sees the store as read for this update. A refused
                               // create is handed back as the update's failure, which makes the
                               // round, and then the child, count as failed.
                               auto created =
                                   create_subnet(store, name_of(w, i), writer_seed(w * 100 + i), 1);
                               return created.ok() ? base::ok() : base::Status(created.error());
                             })
        .ok();
  }));
  const SubnetStore store = load_subnets_at(path);
  // The set folds repeated names together, so 75 entries mean 75 different subnets rather than 75
  // records with some change written twice.
  std::set<std::string> names;
  for (const auto& r : store.subnets) names.insert(r.name);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(WRITERS * ROUNDS));
  for (int w = 0; w < WRITERS; ++w)
    for (int i = 0; i < ROUNDS; ++i) EXPECT_TRUE(names.count(name_of(w, i))) << name_of(w, i);
  EXPECT_FALSE(std::filesystem::exists(path.parent_path() / "subnet.json.tmp"));
}

TEST(StoreUpdate, ConcurrentRosterWritersKeepEveryMember) {
  TempDir dir;
  const Path path = dir.path() / "identity" / "roster.json";
  ASSERT_TRUE(run_writers([&](int w, int i) {
    return update_roster_at(path,
                            [&](RosterStore& store) {
                              // The names differ by writer and round within the one subnet "lab",
                              // so each call has to leave a member of its own and a lost update
                              // shows as a count below 75.
                              put_member(store, "lab", name_of(w, i), "label", "mid", std::nullopt, "1", 0);
                              return base::ok();
                            })
        .ok();
  }));
  const RosterStore store = load_roster_at(path);
  EXPECT_EQ(store.members.size(), static_cast<std::size_t>(WRITERS * ROUNDS));
}

TEST(StoreUpdate, ConcurrentPeerAddressWritersKeepEveryPeer) {
  TempDir dir;
  const Path path = dir.path() / "identity" / "peer_addrs.json";
  ASSERT_TRUE(run_writers([&](int w, int i) {
    return record_peer_addr(path, name_of(w, i), base::Json::object({{"n", w * 100 + i}})).ok();
  }));
  EXPECT_EQ(load_peer_addrs_at(path).addrs.size(), static_cast<std::size_t>(WRITERS * ROUNDS));
}

TEST(StoreUpdate, FailedChangeSavesNothing) {
  TempDir dir;
  const Path path = dir.path() / "subnet.json";
  SubnetStore one;
  ASSERT_TRUE(create_subnet(one, "lab", writer_seed(1), 1).ok());
  ASSERT_TRUE(save_subnets_at(one, path).ok());
  const std::string before = platform::read_file(path).value();
  base::Status st = update_subnets_at(path, [](SubnetStore& store) {
    // Emptying the store before failing makes the check sharp: if the changed copy were saved
    // despite the error, "lab" would be gone from the file.
    store.subnets.clear();
    return base::Status(base::other_error("changed my mind"));
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "changed my mind");
  EXPECT_EQ(platform::read_file(path).value(), before);
}

TEST(StoreUpdate, LockFailureIsAStoreIoError) {
  TempDir dir;
  // The store's directory cannot be made below a regular file.
  ASSERT_TRUE(platform::write_file(dir.path() / "file", base::as_bytes("x")).ok());
  base::Status st =
      update_roster_at(dir.path() / "file" / "roster.json", [](RosterStore&) { return base::ok(); });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message.starts_with("roster store io: ")) << st.error().message;
  st = update_subnets_at(dir.path() / "file" / "subnet.json", [](SubnetStore&) { return base::ok(); });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message.starts_with("subnet store io: ")) << st.error().message;
}

// The suffix is added to the whole file name instead of replacing ".json", so stores in one
// directory have separate locks.
TEST(StoreUpdate, LockFileSitsBesideTheStore) {
  EXPECT_EQ(lock_path_for("/d/subnet.json"), Path("/d/subnet.json.lock"));
}

}  // namespace
}  // namespace orv::store
