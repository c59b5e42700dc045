// Who may talk to a broker. Its socket lives in the abstract namespace, where file permissions
// do not exist, so the listener checks every peer's uid and drops any other user's
// connection unanswered. These tests run a real client process, once as our own user and
// once as `nobody` through setpriv, against a real broker.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "broker_fixture.hpp"

extern char** environ;

namespace orv::daemon::testing {
namespace {

constexpr const char* kClientSocketEnv = "ORV_ACCESS_CLIENT_SOCKET";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Exit codes of the client process.
constexpr int kAnswered = 10;   // the broker replied to "sessions"
constexpr int kRefused = 11;    // the connection ended (or could not be made) without a reply
constexpr int kNoVerdict = 12;  // neither within the client's read bound

// The client process's body, not a test of its own: it runs only when the tests below start
// this program with the socket name in the environment.
TEST(BrokerAccessClient, AsksForSessions) {
  const char* name = std::getenv(kClientSocketEnv);
  if (name == nullptr) GTEST_SKIP() << "the client half of the broker access tests";
  ::signal(SIGPIPE, SIG_IGN);
  auto client = BrainClient::connect(name, 1);
  if (!client.ok()) ::_exit(kRefused);
  if (!client->set_read_timeout(10s).ok()) ::_exit(kNoVerdict);
  if (!client->send_request("sessions", nullptr).ok()) ::_exit(kRefused);
  auto event = client->next_event();
  if (event.ok()) ::_exit(event->is<BrainEvent::Sessions>() ? kAnswered : kNoVerdict);
  ::_exit(event.error().kind == base::ErrorKind::timed_out ? kNoVerdict : kRefused);
}

std::string own_program() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// A copy of this program that any user can run: the build tree may sit below a directory that
// other users cannot enter.
class SharedCopy {
 public:
  SharedCopy() {
    char pattern[] = "/tmp/orv-access-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms(0755), ec);
    std::filesystem::copy_file(own_program(), dir_ / "client", ec);
    if (!ec) path_ = (dir_ / "client").string();
    std::filesystem::permissions(dir_ / "client", std::filesystem::perms(0755), ec);
  }
  ~SharedCopy() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  SharedCopy(const SharedCopy&) = delete;
  SharedCopy& operator=(const SharedCopy&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

// Runs `program` (this test program) as the client, behind `wrapper` (empty: directly), and
// returns its exit code, or -1 when it did not exit normally within the deadline.
int run_client(const std::string& program, const std::string& socket, std::vector<std::string> wrapper) {
  std::vector<std::string> args = std::move(wrapper);
  args.push_back(program);
  args.push_back("--gtest_filter=BrokerAccessClient.AsksForSessions");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kClientSocketEnv) + "=" + socket);
  // Everything the child needs is built before the fork: only exec and exit happen after it.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  for (int i = 0; i < 3000; ++i) {
    if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return -1;
}

TEST_F(BrokerFixture, ClientOfAnotherUserIsRefusedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  // The same client as our own user is served, so the refusal below is the uid's doing.
  SharedCopy client;
  ASSERT_FALSE(client.path().empty()) << "could not copy the test program";
  EXPECT_EQ(run_client(client.path(), name_, {}), kAnswered);
  EXPECT_EQ(run_client(client.path(), name_, {kSetpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"}),
            kRefused);
  // The refused peer cost the broker nothing: it still serves its own user.
  auto own = brain();
  ASSERT_TRUE(own.send_request("sessions", nullptr).ok());
  EXPECT_TRUE(next_of<BrainEvent::Sessions>(own).sessions.empty());
}

}  // namespace
}  // namespace orv::daemon::testing
