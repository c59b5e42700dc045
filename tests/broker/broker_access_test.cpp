// Who may talk to a broker. Its socket lives in the abstract namespace, where file permissions
// do not exist, so the listener checks every peer's uid and drops any other user's
// connection unanswered. These tests run a real client process, once as our own user and
// once as `nobody` through setpriv, against a real broker.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker_fixture.hpp"

extern char** environ;

namespace orv::broker::testing {
namespace {

constexpr const char* CLIENT_SOCKET_ENV = "ORV_ACCESS_CLIENT_SOCKET";
constexpr const char* SETPRIV = "/usr/bin/setpriv";

// Exit codes of the client process.
constexpr int ANSWERED = 10;    // the broker replied to "sessions"
constexpr int REFUSED = 11;     // the connection ended (or could not be made) without a reply
constexpr int NO_VERDICT = 12;  // neither within the client's read bound

// The client's read bound, and how long the test waits for the client to end: a broker and a
// client under a sanitizer on a busy machine may take seconds for what is instant alone.
constexpr auto CLIENT_READ_BOUND = 30s;
constexpr auto CLIENT_DEADLINE = 2 * CLIENT_READ_BOUND;

// The client process's body, not a test of its own: it runs only when the tests below start
// this program with the socket name in the environment.
TEST(BrokerAccessClient, AsksForSessions) {
  const char* name = std::getenv(CLIENT_SOCKET_ENV);
  if (name == nullptr) GTEST_SKIP() << "the client half of the broker access tests";
  ::signal(SIGPIPE, SIG_IGN);
  auto client = ipc::BrainClient::connect(name, 1);
  if (!client.ok()) ::_exit(REFUSED);
  if (!client->set_read_timeout(CLIENT_READ_BOUND).ok()) ::_exit(NO_VERDICT);
  if (!client->send_request("sessions", nullptr).ok()) ::_exit(REFUSED);
  auto event = client->next_event();
  if (event.ok()) ::_exit(event->is<ipc::BrainEvent::Sessions>() ? ANSWERED : NO_VERDICT);
  ::_exit(event.error().kind == base::ErrorKind::TimedOut ? NO_VERDICT : REFUSED);
}

std::string own_program() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// A copy of this program that any user can run, with copies of the files its sanitizer reads:
// the build tree and the source tree may sit below a directory that other users cannot enter.
class SharedCopy {
 public:
  SharedCopy() {
    char pattern[] = "/tmp/orv-access-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms(0755), ec);
    if (share(own_program(), "client", std::filesystem::perms(0755))) path_ = (dir_ / "client").string();
  }
  ~SharedCopy() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  SharedCopy(const SharedCopy&) = delete;
  SharedCopy& operator=(const SharedCopy&) = delete;
  const std::string& path() const { return path_; }

  // `entry` ("NAME=value") as the client gets it: a sanitizer's option list names its
  // suppressions file by a path into the source tree, so that file is copied here and the
  // option points at the copy. Options are separated by spaces, colons or commas.
  std::string environment_entry(const std::string& entry) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || !entry.substr(0, eq).ends_with("SAN_OPTIONS")) return entry;
    constexpr std::string_view SEPARATORS = " :,\t\n";
    constexpr std::string_view SUPPRESSIONS = "suppressions=";
    std::string out = entry.substr(0, eq + 1);
    std::size_t at = eq + 1;
    while (at < entry.size()) {
      const auto end = std::min(entry.find_first_of(SEPARATORS, at), entry.size());
      std::string option = entry.substr(at, end - at);
      if (option.starts_with(SUPPRESSIONS)) {
        const std::string name = entry.substr(0, eq) + ".supp";
        if (share(option.substr(SUPPRESSIONS.size()), name, std::filesystem::perms(0644)))
          option = std::string(SUPPRESSIONS) + (dir_ / name).string();
      }
      out += option;
      if (end < entry.size()) out += entry[end];
      at = end + 1;
    }
    return out;
  }

 private:
  bool share(const std::filesystem::path& from, const std::string& name, std::filesystem::perms mode) {
    if (dir_.empty()) return false;
    std::error_code ec;
    std::filesystem::copy_file(from, dir_ / name, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) std::filesystem::permissions(dir_ / name, mode, ec);
    return !ec;
  }

  std::filesystem::path dir_;
  std::string path_;
};

// Runs the shared copy of this test program as the client, behind `wrapper` (empty: directly),
// and returns its exit code, or -1 when it did not exit normally within the deadline.
int run_client(SharedCopy& copy, const std::string& socket, std::vector<std::string> wrapper) {
  std::vector<std::string> args = std::move(wrapper);
  args.push_back(copy.path());
  args.push_back("--gtest_filter=BrokerAccessClient.AsksForSessions");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(copy.environment_entry(*e));
  env.push_back(std::string(CLIENT_SOCKET_ENV) + "=" + socket);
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
  const auto deadline = std::chrono::steady_clock::now() + CLIENT_DEADLINE;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return -1;
}

TEST_F(BrokerFixture, ClientOfAnotherUserIsRefusedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  if (::access(SETPRIV, X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  // The same client as our own user is served, so the refusal below is the uid's doing.
  SharedCopy client;
  ASSERT_FALSE(client.path().empty()) << "could not copy the test program";
  EXPECT_EQ(run_client(client, name_, {}), ANSWERED);
  EXPECT_EQ(run_client(client, name_, {SETPRIV, "--reuid=nobody", "--regid=nogroup", "--clear-groups"}),
            REFUSED);
  // The refused peer cost the broker nothing: it still serves its own user.
  auto own = brain();
  ASSERT_TRUE(own.send_request("sessions", nullptr).ok());
  EXPECT_TRUE(next_of<ipc::BrainEvent::Sessions>(own).sessions.empty());
}

}  // namespace
}  // namespace orv::broker::testing
