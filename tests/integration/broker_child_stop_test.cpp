// SIGTERM and SIGINT end the broker child in order: every session's program, every translation
// child and whatever that child started in its group (a process in the background, a helper
// started by a shell that has gone) end before the process does, the process ends by the
// signal it got, and its journal opens again.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/process_ended.hpp"
#include "broker_child_process.hpp"
#include "fixtures.hpp"
#include "ipc/msg.hpp"
#include "proto/identity.hpp"

namespace orv::itest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ipc::BrainClient;

// A translation child that leaves two processes in its group: one in the background and one
// whose parent shell has already gone. Each writes its pid into `dir`.
fs::path write_group_script(const fs::path& dir) {
  const fs::path script = dir / "translator.sh";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "sleep 999 & echo $! > '" << (dir / "background.pid").string() << ".tmp'\n"
        << "mv '" << (dir / "background.pid").string() << ".tmp' '" << (dir / "background.pid").string()
        << "'\n"
        << "sh -c 'sleep 998 & echo $! > \"" << (dir / "helper.pid").string() << ".tmp\"; mv \""
        << (dir / "helper.pid").string() << ".tmp\" \"" << (dir / "helper.pid").string() << "\"' &\n"
        << "echo $$ > '" << (dir / "child.pid").string() << ".tmp'\n"
        << "mv '" << (dir / "child.pid").string() << ".tmp' '" << (dir / "child.pid").string() << "'\n"
        << "while IFS= read -r line; do :; done\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

std::int64_t pid_in(const fs::path& file) {
  std::int64_t pid = 0;
  EXPECT_TRUE(testsupport::eventually([&] {
    std::ifstream(file) >> pid;
    return pid > 0;
  })) << file;
  return pid;
}

std::uint32_t spawn_with_translator(ipc::BrainClient& brain, const fs::path& script,
                                    const std::string& endpoint) {
  ipc::SpawnReq req;
  req.program = "sleep";
  req.args = {"997"};
  req.rows = 24;
  req.cols = 80;
  req.endpoint = endpoint;
  req.translation_binary = script.string();
  auto sent = brain.send_request("spawn", base::write_json(req));
  if (!sent) fail(with_error("spawn", sent.error()));
  const auto deadline = Clock::now() + testsupport::PEER_DEADLINE;
  for (;;) {
    auto event = brain.next_event_until(deadline);
    if (!event) fail(with_error("spawn reply", event.error()));
    if (const auto* spawned = event->get<ipc::Spawned>()) return spawned->pid.value_or(0);
    if (const auto* error = event->get<base::Error>()) fail("spawn refused: " + error->message);
  }
}

void stop_signal_ends_everything(int signo) {
  TempDir dir;
  const fs::path data = dir.path() / "a";
  write_child_identity(data, proto::generate_signing_key());
  const std::string name = socket_path();
  std::vector<std::int64_t> left;
  {
    BrokerChild child(name, data);
    BrainClient brain = connect_to_child(name, child);
    for (const std::string endpoint : {"one", "two"}) {
      const fs::path session_dir = dir.path() / endpoint;
      fs::create_directories(session_dir);
      const std::uint32_t program = spawn_with_translator(brain, write_group_script(session_dir), endpoint);
      ASSERT_NE(program, 0u);
      left.push_back(program);
      for (const char* file : {"child.pid", "background.pid", "helper.pid"})
        left.push_back(pid_in(session_dir / file));
    }
    ASSERT_TRUE(child.signal_and_reap(signo)) << "the broker child did not end after signal " << signo;
    EXPECT_TRUE(child.ended_by(signo)) << "the broker child ended, but not by signal " << signo;
  }
  for (const std::int64_t pid : left)
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::process_ended(pid); }))
        << "process " << pid << " outlived the broker";
  // What the journal holds still opens: the next broker on it serves.
  BrokerChild again(name, data);
  BrainClient brain = connect_to_child(name, again);
  EXPECT_TRUE(brain.net_status().ok());
}

TEST(BrokerChildStop, sigterm_ends_every_session_and_translation_group) {
  stop_signal_ends_everything(SIGTERM);
}

TEST(BrokerChildStop, sigint_ends_every_session_and_translation_group) {
  stop_signal_ends_everything(SIGINT);
}

}  // namespace
}  // namespace orv::itest
