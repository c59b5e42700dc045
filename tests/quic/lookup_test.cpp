// Dialing by id alone through the machine-local lookup, in this process and from another
// process of the same user; the lookup entry goes away with its endpoint.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/hex.hpp"
#include "platform/env.hpp"
#include "quic_fixture.hpp"
#include "support/eventually.hpp"

// Lets a client reach a server knowing just its id, with the addresses found through a directory
// named in ORV_QUIC_LOOKUP_DIR. Each test first creates a LookupDir, which points that variable at
// a fresh directory, and then binds its endpoints. For the case with two processes the test binary
// starts itself again with a key in the environment; child_hook notices the key before main and
// serves one ping instead of running tests. The parent waits for the child's "ready" line, dials,
// and then checks the exit status.
extern char** environ;

namespace orv::quic {
namespace {

using namespace testing;

// The second process: binds with the key it is given, says "ready", answers one stream
// with "pong" and leaves.
int child_main(const char* key_hex) {
  auto id = id_from_hex(key_hex);
  if (!id) return 10;
  int code = 1;
  {
    TestRuntime rt;
    auto cfg = loopback_config();
    // The id parser doubles as the hex decoder for the key. The bytes go unchanged into
    // secret_key, so the child's id is the endpoint_id_of(key) that the parent dials.
    std::copy(id->begin(), id->end(), cfg.secret_key.begin());
    auto ep = bind_or_die(rt, cfg);
    std::printf("ready\n");
    // Stdout is a pipe here and therefore fully buffered; without the flush the parent would not
    // see the line while the child waits for its ping.
    std::fflush(stdout);
    code = rt.run(answer_one_ping(ep), std::chrono::seconds(60));
  }
  return code;
}

// Runs during static initialization, before gtest's main. _Exit then ends the child without
// running tests or static destructors. Initialization order across source files is unspecified, so
// child_main must not rely on dynamically initialized globals from elsewhere.
[[maybe_unused]] const int child_hook = [] {
  if (const char* key = std::getenv("ORV_QUIC_TEST_CHILD_KEY")) std::_Exit(child_main(key));
  return 0;
}();

// Owns the temporary directory and the environment variable naming it. The variable is
// process-wide, so use one instance at a time, declared before the runtime and endpoints so that
// it is destroyed after them.
class LookupDir {
 public:
  LookupDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-quic-lookup-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it gets the writable buffer of a
    // local string.
    path_ = ::mkdtemp(tmpl.data());
    platform::env_set("ORV_QUIC_LOOKUP_DIR", path_.c_str());
  }
  ~LookupDir() {
    platform::env_set("ORV_QUIC_LOOKUP_DIR", std::nullopt);
    std::error_code ec;
    // The error_code overload reports failure without throwing, as a destructor must.
    std::filesystem::remove_all(path_, ec);
  }
  std::size_t entries() const {
    std::size_t n = 0;
    // Adds 1 for each visible name and 0 for one starting with a dot.
    for (auto& e : std::filesystem::directory_iterator(path_)) n += e.path().filename().string()[0] != '.';
    return n;
  }

 private:
  std::string path_;
};

TEST(QuicLookup, DialByIdAloneInProcess) {
  LookupDir dir;
  TestRuntime rt;
  auto server = bind_or_die(rt, loopback_config());
  auto client = bind_or_die(rt, loopback_config());
  // The client counts too: each bound endpoint has its own entry, whether it dials or serves.
  EXPECT_EQ(dir.entries(), 2u);
  auto serve = [&]() -> asio::awaitable<int> { co_return co_await answer_one_ping(server); };
  using namespace asio::experimental::awaitable_operators;
  auto both = [&]() -> asio::awaitable<std::tuple<base::Result<std::string>, int>> {
    co_return co_await (ping_by_id(client, server.id()) && serve());
  };
  auto [got, code] = rt.run(both());
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, "pong");
  EXPECT_EQ(code, 0);
  server = Endpoint();
  client = Endpoint();
  // The closes run on the endpoints' strands; give them a moment, with a deadline.
  EXPECT_TRUE(testsupport::eventually([&] { return dir.entries() == 0; }))
      << dir.entries() << " entries left";
}

TEST(QuicLookup, UnknownIdFailsAtOnce) {
  LookupDir dir;
  TestRuntime rt;
  auto client = bind_or_die(rt, loopback_config());
  EndpointAddr bare;
  bare.id = endpoint_id_of(fresh_key());
  auto r = rt.run(client.connect(bare, "test/0"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("no address known"), std::string::npos) << r.error().message;
}

TEST(QuicLookup, DialByIdAloneFromAnotherProcess) {
  LookupDir dir;
  auto key = fresh_key();
  std::string key_env = "ORV_QUIC_TEST_CHILD_KEY=" + base::hex_encode(key);
  std::vector<std::string> env_text;
  // Copied after LookupDir has set its variable, so the child inherits the same directory.
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(key_env);
  // Filled once env_text is complete, because growing that vector could move the strings and leave
  // these pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv{self.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  pollfd pfd{out[0], POLLIN, 0};
  std::string line;
  char ch;
  // Reads single bytes up to the newline. The parent has closed its copy of the write end, so a
  // child that dies early gives end of file and ends the loop instead of using up the 60 s poll.
  while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 60000) == 1 && ::read(out[0], &ch, 1) == 1)
    line.push_back(ch);
  ::close(out[0]);
  ASSERT_EQ(line, "ready\n");
  {
    TestRuntime rt;
    auto client = bind_or_die(rt, loopback_config());
    auto got = rt.run(ping_by_id(client, endpoint_id_of(key)));
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, "pong");
  }
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child still runs, so the poll repeats until it has
  // ended or the helper gives up.
  EXPECT_TRUE(testsupport::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }))
      << "the serving child did not end";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orv::quic
