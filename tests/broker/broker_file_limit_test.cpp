// A broker whose journal append goes past the process's file size limit serves on: the append
// fails with EFBIG (the signal the kernel sends with it is ignored), the caller gets an error,
// the journal keeps whole records only, and once the limit is lifted the same op_id applies.
// The broker runs in a child process of its own, under RLIMIT_FSIZE, forked before this
// process has any other thread; nothing in the test ignores SIGXFSZ for it. The failure names
// the journal's file, in the reply and in one line on the broker's standard error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "broker/broker.hpp"
#include "ipc/brain.hpp"
#include "nethost/nethost.hpp"
#include "platform/env.hpp"
#include "support/brain_connect.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/loopback_host_config.hpp"
#include "support/store_temp_home.hpp"

namespace orv::broker {
namespace {

namespace fs = std::filesystem;

// Serves a broker with a loopback network host whose files may not grow at all; never returns.
// Its standard error goes to `err_fd`, a pipe: the cap would refuse its lines a file.
[[noreturn]] void run_capped_broker(const std::string& name, const fs::path& journal, int err_fd) {
  if (::dup2(err_fd, 2) < 0) ::_exit(7);
  auto host = nethost::NetHost::start(testsupport::loopback_host_config());
  if (!host.ok()) ::_exit(2);
  auto broker = Broker::bind(name, journal, *host);
  if (!broker.ok()) ::_exit(3);
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
  limit.rlim_cur = 0;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(5);
  auto ended = Broker::serve(*broker);
  std::fprintf(stderr, "serve ended: %s\n", ended.message.c_str());
  ::_exit(6);
}

// The forked broker; killed and reaped when the value goes, unless it ended before.
class ChildBroker {
 public:
  explicit ChildBroker(pid_t pid) : pid_(pid) {}
  ~ChildBroker() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildBroker(const ChildBroker&) = delete;
  ChildBroker& operator=(const ChildBroker&) = delete;

  pid_t pid() const { return pid_; }
  // "running", or how it ended.
  std::string status() {
    if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    if (!reaped_) return "running";
    if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
    return "exited with " + std::to_string(WEXITSTATUS(status_));
  }

 private:
  pid_t pid_;
  int status_ = 0;
  bool reaped_ = false;
};

TEST(BrokerFileLimit, AJournalAppendPastTheFileSizeLimitIsAnErrorAndTheBrokerServesOn) {
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  platform::env_set("ORV_HOME", dir.path().c_str());
  platform::env_set("ORV_NTP_SERVER", "off");
  const std::string name = "orv-file-limit-test-" + std::to_string(::getpid());
  const fs::path journal = dir.path() / "effects.log";
  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, 0), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) run_capped_broker(name, journal, err_pipe[1]);
  ::close(err_pipe[1]);
  ASSERT_EQ(::fcntl(err_pipe[0], F_SETFL, O_NONBLOCK), 0);
  std::string err;
  auto read_err = [&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;)
      err.append(buf, static_cast<std::size_t>(n));
    return err;
  };
  ChildBroker broker(child);

  ipc::BrainClient brain = testsupport::connect_brain(name, testsupport::PEER_DEADLINE);
  ASSERT_TRUE(brain.send_request("net-dial-loopback", nullptr).ok());
  auto dialed = brain.next_event();
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;
  ASSERT_NE(dialed->get<ipc::NetDialed>(), nullptr);
  const std::uint64_t conn = dialed->get<ipc::NetDialed>()->conn_id;

  // The PENDING line does not fit: the open is not performed and the caller hears why.
  auto refused = brain.net_stream_open(conn, 1);
  ASSERT_EQ(broker.status(), "running");
  ASSERT_FALSE(refused.ok()) << "the open ran although its PENDING line could not be written";
  EXPECT_EQ(refused.error().message.rfind("net-stream-open failed: ", 0), 0u) << refused.error().message;
  // The reply and one line on standard error name the file, however often it fails in a row.
  const std::string why = journal.string() + ": File too large (os error 27)";
  EXPECT_EQ(refused.error().message, "net-stream-open failed: " + why);
  auto again = brain.net_stream_open(conn, 2);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "net-stream-open failed: " + why);
  const std::string line = "EFFECTS_JOURNAL_APPEND_FAILED: " + why + "\n";
  EXPECT_TRUE(testsupport::eventually([&] { return read_err().find(line) != std::string::npos; })) << err;
  // The broker has answered a later command, so a second line would be in the pipe by now.
  EXPECT_TRUE(brain.net_stream_open(conn, std::nullopt).ok());
  EXPECT_EQ(read_err(), line);
  EXPECT_EQ(testsupport::file_text(journal), "");
  EXPECT_TRUE(brain.net_stream_open(conn, std::nullopt).ok()) << "the broker no longer serves";

  // Room again: the same op_id now applies, with whole records in the journal.
  rlimit lifted{};
  ASSERT_EQ(::prlimit(broker.pid(), RLIMIT_FSIZE, nullptr, &lifted), 0);
  lifted.rlim_cur = lifted.rlim_max;
  ASSERT_EQ(::prlimit(broker.pid(), RLIMIT_FSIZE, &lifted, nullptr), 0);
  auto opened = brain.net_stream_open(conn, 1);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_TRUE(opened->applied_now);
  EXPECT_EQ(testsupport::file_text(journal), "PENDING 0 1 net-send net-stream-open " + std::to_string(conn) +
                                                 "\nDONE 0 1 net-stream-open " + std::to_string(conn) + " " +
                                                 std::to_string(opened->stream_id) + "\n");
  EXPECT_EQ(broker.status(), "running");
}

}  // namespace
}  // namespace orv::broker
