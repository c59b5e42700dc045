// What an op_id means after broker A is killed with SIGKILL and started again on the same
// journal: it still belongs to the command and the target that applied it. A repeat of that
// command on that target is a replay (a send answered `applied_now` false with nothing sent, a
// dial or an open answered with the "retry with a fresh op_id" texts); any other use is refused
// and names the owner from before the restart. The restarted broker's connections and streams
// get ids the journal does not name, so an old stream id is never a new stream.
//
// A journal written before lines carried their command and target still opens, its records
// meaning what they meant: the kind alone tells a dial from a stream operation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "broker_child_process.hpp"
#include "fixtures.hpp"

namespace orv::itest {
namespace {

namespace fs = std::filesystem;
using ipc::BrainClient;

std::string used_before_restart(std::uint64_t op, const std::string& owner) {
  return "op_id " + std::to_string(op) + " was already used by " + owner +
         " before the broker restarted; use a fresh op_id";
}

template <class T>
T must(base::Result<T> result, const std::string& what) {
  if (!result) fail(with_error(what, result.error()));
  return std::move(result).value();
}

// What a command answered: the error's text, or "applied_now true" / "applied_now false".
template <class T>
std::string answer_of(const base::Result<T>& result) {
  if (!result) return result.error().message;
  return result->applied_now ? "applied_now true" : "applied_now false";
}

std::string send_answer(BrainClient& brain, std::uint64_t stream, const std::string& bytes,
                        std::uint64_t op) {
  auto sent = brain.net_stream_send(stream, base::as_bytes(bytes), op, false);
  if (!sent) return sent.error().message;
  if (!*sent) fail("no net-sent for a send with an op_id");
  return answer_of(base::Result<ipc::NetSent>(**sent));
}

// Broker B in this process, the peer every life of A dials.
struct PeerB {
  TempDir dir;
  std::string name = socket_path();
  broker::ServedBroker broker = start_broker(name, dir.path());
  BrainClient brain = connect_brain_retry(name);
  ipc::NetStatusReply status = must(brain.net_status(), "b status");

  // The bytes of every stream B holds from A, by B's stream id, once one of them finished.
  std::vector<std::string> streams_once_one_finished() {
    std::vector<ipc::NetStreamInfo> streams;
    if (!testsupport::eventually([&] {
          streams = must(brain.net_streams(), "net-streams");
          return std::any_of(streams.begin(), streams.end(), [](const auto& s) { return s.finished; });
        }))
      fail("no stream of A finished at broker B");
    std::sort(streams.begin(), streams.end(),
              [](const auto& l, const auto& r) { return l.stream_id < r.stream_id; });
    std::vector<std::string> bytes;
    for (const auto& info : streams) {
      if (auto subscribed = brain.net_stream_subscribe(info.stream_id, 0); !subscribed)
        fail(with_error("subscribe", subscribed.error()));
      std::string text;
      read_stream_chunks(brain, info.stream_id, info.next_seq, text);
      bytes.push_back(text);
    }
    return bytes;
  }
};

struct RestartCase {
  const char* what;
  std::function<std::string()> run;
  std::string expected;
};

void check_cases(const std::vector<RestartCase>& cases) {
  std::string failures;
  for (const auto& c : cases) {
    const std::string got = c.run();
    if (got != c.expected)
      failures += std::string("\n  ") + c.what + ": \"" + got + "\", expected \"" + c.expected + "\"";
  }
  if (!failures.empty()) fail("after the restart:" + failures);
}

void op_ids_keep_their_command_and_target_across_a_restart() {
  PeerB b;
  TempDir dir;
  const fs::path dir_a = dir.path() / "a";
  write_child_identity(dir_a, proto::generate_signing_key());
  const std::string name_a = socket_path();
  const std::string b_id = b.status.node_id_hex.value_or("");
  constexpr std::uint64_t DIAL = 1, OPEN = 2, SEND = 3;

  std::uint64_t old_conn = 0, old_stream = 0;
  {
    BrokerChild child(name_a, dir_a);
    BrainClient a = connect_to_child(name_a, child);
    old_conn = must(a.net_dial(b.status.addr, DIAL), "life 1 dial").conn_id;
    old_stream = must(a.net_stream_open(old_conn, OPEN), "life 1 open").stream_id;
    if (send_answer(a, old_stream, "one", SEND) != "applied_now true") fail("life 1 send was not applied");
    child.kill_and_reap();
    if (!child.ended_by_sigkill()) fail("broker A ended before its kill");
  }

  BrokerChild child(name_a, dir_a);
  BrainClient a = connect_to_child(name_a, child);
  const std::uint64_t conn = must(a.net_dial(b.status.addr, 11), "life 2 dial").conn_id;
  const std::uint64_t stream = must(a.net_stream_open(conn, 12), "life 2 open").stream_id;
  auto id_answer = [](std::uint64_t id, std::uint64_t old) {
    return id == old ? "the old id " + std::to_string(id) : std::string("a new id");
  };
  const std::string by_open = "net-stream-open on connection " + std::to_string(old_conn);
  const std::string by_send = "net-stream-send on stream " + std::to_string(old_stream);
  check_cases({
      {"the new connection's id", [&] { return id_answer(conn, old_conn); }, "a new id"},
      {"the new stream's id", [&] { return id_answer(stream, old_stream); }, "a new id"},
      {"open, then send on the new stream", [&] { return send_answer(a, stream, "x", OPEN); },
       used_before_restart(OPEN, by_open)},
      {"open, then send on the old stream", [&] { return send_answer(a, old_stream, "x", OPEN); },
       used_before_restart(OPEN, by_open)},
      {"send, then send on another stream", [&] { return send_answer(a, stream, "one", SEND); },
       used_before_restart(SEND, by_send)},
      {"send, then open", [&] { return answer_of(a.net_stream_open(conn, SEND)); },
       used_before_restart(SEND, by_send)},
      {"dial, then send", [&] { return send_answer(a, stream, "x", DIAL); },
       used_before_restart(DIAL, "net-dial to peer " + b_id)},
      {"re-driven send on its stream", [&] { return send_answer(a, old_stream, "one", SEND); },
       "applied_now false"},
      {"re-driven dial", [&] { return answer_of(a.net_dial(b.status.addr, DIAL)); }, DIAL_GONE},
      {"re-driven open", [&] { return answer_of(a.net_stream_open(old_conn, OPEN)); }, OPEN_GONE},
  });

  // Only the two genuine sends crossed, one on each life's stream.
  auto finished =
      must(a.net_stream_send(stream, base::as_bytes(std::string("two")), 13, true), "life 2 send");
  if (!finished || !finished->applied_now) fail("life 2 send was not applied");
  const auto bytes = b.streams_once_one_finished();
  if (bytes != std::vector<std::string>{"one", "two"}) {
    std::string text;
    for (const auto& s : bytes) text += " \"" + s + "\"";
    fail("broker B's streams from A hold" + text + ", expected \"one\" \"two\"");
  }
}

// Lines as the journal wrote them before they named their command and target: ops 7, 17 and
// 27 stream operations, 5 and 15 dials, 8 a stream operation cut before its DONE, 9 applied by
// a DONE line alone. Each case uses an op of its own: a use answered in this process belongs to
// that use from then on.
constexpr const char* EARLIER_JOURNAL =
    "PENDING 0 7 net-send\n"
    "DONE 0 7\n"
    "PENDING 0 17 net-send\n"
    "DONE 0 17\n"
    "PENDING 0 27 net-send\n"
    "DONE 0 27\n"
    "PENDING 0 5 net-dial\n"
    "DONE 0 5\n"
    "PENDING 0 15 net-dial\n"
    "DONE 0 15\n"
    "PENDING 0 8 net-send\n"
    "DONE 0 9\n";

void a_journal_of_earlier_lines_keeps_its_meaning() {
  PeerB b;
  TempDir dir;
  const fs::path dir_a = dir.path() / "a";
  write_child_identity(dir_a, proto::generate_signing_key());
  {
    std::ofstream journal(dir_a / "effects.log", std::ios::binary);
    journal << EARLIER_JOURNAL;
  }
  const std::string name_a = socket_path();
  BrokerChild child(name_a, dir_a);
  BrainClient a = connect_to_child(name_a, child);
  const std::uint64_t conn = must(a.net_dial(b.status.addr, 100), "dial").conn_id;
  const std::uint64_t stream = must(a.net_stream_open(conn, 101), "open").stream_id;

  check_cases({
      {"send of a stream op", [&] { return send_answer(a, stream, "x", 7); }, "applied_now false"},
      {"open of a stream op", [&] { return answer_of(a.net_stream_open(conn, 17)); }, OPEN_GONE},
      {"dial of a stream op", [&] { return answer_of(a.net_dial(b.status.addr, 27)); },
       used_before_restart(27, "net-stream-open or net-stream-send")},
      {"dial of a dial op", [&] { return answer_of(a.net_dial(b.status.addr, 5)); }, DIAL_GONE},
      {"send of a dial op", [&] { return send_answer(a, stream, "x", 15); },
       used_before_restart(15, "net-dial")},
      {"open of an op applied without a kind", [&] { return answer_of(a.net_stream_open(conn, 9)); },
       OPEN_GONE},
      {"send of a pending op", [&] { return send_answer(a, stream, "eight", 8); }, "applied_now true"},
  });

  auto finished = must(a.net_stream_send(stream, {}, 102, true), "finish");
  if (!finished || !finished->applied_now) fail("the finish was not applied");
  const auto bytes = b.streams_once_one_finished();
  if (bytes != std::vector<std::string>{"eight"})
    fail("broker B's stream from A does not hold just \"eight\"");
}

TEST(BrokerRestart, op_ids_keep_their_command_and_target_across_a_restart) {
  run_on_own_thread(op_ids_keep_their_command_and_target_across_a_restart);
}

TEST(BrokerRestart, a_journal_of_earlier_lines_keeps_its_meaning) {
  run_on_own_thread(a_journal_of_earlier_lines_keeps_its_meaning);
}

}  // namespace
}  // namespace orv::itest
