// Broker restart in the middle of a journaled stream send. Broker A runs in a child process and
// streams chunks to broker B (in this process); A is killed with SIGKILL at a random point of a
// "net-stream-send", started again on the same journal and identity, and a new brain re-drives
// every operation the old one had sent, with the same op ids and targets, several lives over.
//
// What the re-drive must see:
//   - the dials and opens of earlier lives are applied in the journal but their connection and
//     stream died with the process: they are answered with the "retry with a fresh op_id"
//     texts, and fresh op ids dial and open again;
//   - a send re-driven on the stream it went out on is answered `applied_now` false exactly when
//     its DONE line reached A's journal, and every send answered before the kill has its DONE
//     line there; one without its DONE line finds that stream gone and goes out again, same op
//     id, on the new stream;
//   - B's streams hold every chunk, in order, one stream per life of A, and a chunk twice only
//     when the kill fell after its bytes reached B and before its DONE line did: the journal
//     re-runs such a pending effect on re-drive, which is its contract.
//
// ORV_BROKER_RESTART_SEED repeats a run.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker_child_process.hpp"
#include "fixtures.hpp"
#include "proto/identity.hpp"

namespace orv::itest {
namespace {

namespace fs = std::filesystem;
using broker::EffectKey;
using broker::NET_EFFECT_SESSION;
using ipc::BrainClient;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t CHUNKS = 80;
constexpr int KILLS = 10;
// The kill lands this long after the brain starts the chosen send: from before the broker
// reads the command to after its answer.
constexpr long MAX_KILL_PAUSE_MICROS = 6000;
constexpr std::uint64_t SEND_OP_BASE = 100;
constexpr std::uint64_t FINISH_OP = SEND_OP_BASE + CHUNKS;
constexpr auto READ_TIMEOUT = std::chrono::seconds(30);

std::uint64_t dial_op(int life) { return 1 + 1000 * static_cast<std::uint64_t>(life); }
std::uint64_t open_op(int life) { return 2 + 1000 * static_cast<std::uint64_t>(life); }
std::uint64_t send_op(std::uint64_t chunk) { return SEND_OP_BASE + chunk; }
broker::EffectKey net_key(std::uint64_t op) { return {broker::NET_EFFECT_SESSION, op}; }

template <class T>
T must(base::Result<T> result, const std::string& what) {
  if (!result) fail(with_error(what, result.error()));
  return std::move(result).value();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void expect_text(const base::Status& status, const std::string& expected, const std::string& what) {
  if (status) fail(what + ": answered, expected the error \"" + expected + "\"");
  if (status.error().message != expected) {
    fail(what + ": error \"" + status.error().message + "\", expected \"" + expected + "\"");
  }
}

template <class T>
base::Status as_status(const base::Result<T>& result) {
  if (result) return base::ok();
  return result.error();
}

// The chunk numbers of a stream's bytes, which must be whole chunk texts back to back.
std::vector<std::uint64_t> parse_chunks(const std::string& bytes, std::uint64_t stream_id) {
  std::vector<std::uint64_t> chunks;
  std::size_t at = 0;
  const std::string head = "<CHUNK-";
  while (at < bytes.size()) {
    std::size_t end = bytes.find('>', at);
    if (bytes.compare(at, head.size(), head) != 0 || end == std::string::npos) {
      fail("stream " + std::to_string(stream_id) + " holds bytes that are no chunk at " + std::to_string(at) +
           ": " + bytes.substr(at, 40));
    }
    std::uint64_t n = std::stoull(bytes.substr(at + head.size(), end - at - head.size()));
    if (chunk_text(n) != bytes.substr(at, end + 1 - at))
      fail("malformed chunk in stream " + std::to_string(stream_id));
    chunks.push_back(n);
    at = end + 1;
  }
  return chunks;
}

std::string list_text(const std::vector<std::uint64_t>& chunks) {
  std::string text;
  for (auto n : chunks) text += (text.empty() ? "" : " ") + std::to_string(n);
  return "[" + text + "]";
}

// What one life of A put on the wire, as far as the brain and the journal tell.
struct Life {
  std::vector<std::uint64_t> answered_now;  // sends answered applied_now true, in order
  std::optional<std::uint64_t> cut;         // the send the kill interrupted
  enum class CutState { None, Applied, Pending, Absent } cut_state = CutState::None;
};

struct Figures {
  int kills = 0;
  std::uint64_t redriven = 0;          // operations sent again after a restart
  std::uint64_t redriven_skipped = 0;  // re-driven sends answered applied_now false
  std::uint64_t redriven_applied = 0;  // re-driven sends that ran (no DONE before the kill)
  std::uint64_t fresh_op_texts = 0;    // dials and opens answered "retry with a fresh op_id"
  int cuts_applied = 0, cuts_pending = 0, cuts_absent = 0;
  int duplicates = 0;  // pending cuts whose bytes had reached B before the kill
};

void broker_restart_mid_send_redrive_is_exactly_once() {
  const std::uint64_t seed = [] {
    const char* text = std::getenv("ORV_BROKER_RESTART_SEED");
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : std::random_device{}();
  }();
  std::printf("broker restart test: seed %llu (ORV_BROKER_RESTART_SEED)\n",
              static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::mt19937_64 random(seed);
  const auto started = Clock::now();

  TempDir dir;
  const std::string name_b = socket_path();
  auto broker_b = start_broker(name_b, dir.path() / "b");
  ipc::BrainClient b = connect_brain_retry(name_b);
  if (auto set = b.set_read_timeout(READ_TIMEOUT); !set) fail(with_error("read timeout", set.error()));
  auto status_b = must(b.net_status(), "b status");

  // A's identity and journal outlive every life of A.
  const fs::path dir_a = dir.path() / "a";
  const std::string a_id_hex = write_child_identity(dir_a, proto::generate_signing_key());
  const fs::path journal_a = dir_a / "effects.log";
  const std::string name_a = socket_path();

  std::vector<Life> lives;
  std::vector<std::uint64_t> old_conns;
  std::set<std::uint64_t> answered;            // send ops answered "net-sent" in any life
  std::uint64_t attempted = 0;                 // chunks 0..attempted-1 were sent at least once
  std::vector<std::uint64_t> sent_on(CHUNKS);  // the stream each chunk's send last went out on
  broker::JournalState journal;                // A's journal as read after the last kill
  Figures figures;

  for (int life_no = 0; life_no <= KILLS; ++life_no) {
    const bool last = life_no == KILLS;
    const std::string where = "life " + std::to_string(life_no) + " of A";
    Life life;
    BrokerChild child(name_a, dir_a);
    ipc::BrainClient a = connect_to_child(name_a, child);

    // The operations of earlier lives whose results died with the process.
    for (int earlier = 0; earlier < life_no; ++earlier) {
      if (!journal.applied.contains(net_key(dial_op(earlier))) ||
          !journal.applied.contains(net_key(open_op(earlier)))) {
        fail(where + ": the dial and open of life " + std::to_string(earlier) + " are not in the journal");
      }
      expect_text(as_status(a.net_dial(status_b.addr, dial_op(earlier))), DIAL_GONE,
                  where + ", re-driven dial");
      expect_text(
          as_status(a.net_stream_open(old_conns[static_cast<std::size_t>(earlier)], open_op(earlier))),
          OPEN_GONE, where + ", re-driven open");
      figures.redriven += 2;
      figures.fresh_op_texts += 2;
    }

    auto dialed = must(a.net_dial(status_b.addr, dial_op(life_no)), where + ", dial");
    if (!dialed.applied_now) fail(where + ": a fresh dial op answered applied_now false");
    if (dialed.remote_id_hex != status_b.node_id_hex.value_or("")) fail(where + ": dialed another node");
    auto redial = must(a.net_dial(status_b.addr, dial_op(life_no)), where + ", dial replay");
    if (redial.applied_now || redial.conn_id != dialed.conn_id) fail(where + ": a dial replay dialed again");
    old_conns.push_back(dialed.conn_id);
    auto opened = must(a.net_stream_open(dialed.conn_id, open_op(life_no)), where + ", open");
    if (!opened.applied_now) fail(where + ": a fresh open op answered applied_now false");
    auto reopened = must(a.net_stream_open(dialed.conn_id, open_op(life_no)), where + ", open replay");
    if (reopened.applied_now || reopened.stream_id != opened.stream_id)
      fail(where + ": an open replay opened again");
    const std::uint64_t stream = opened.stream_id;

    // Every send the old brain had made, same op ids, on the stream it last went out on: a
    // replay when its DONE line reached the journal; otherwise that stream died with the old
    // process (the new one never gives out its id again), and the send goes out afresh on the
    // new stream under the same op id, which nothing applied.
    for (std::uint64_t n = 0; n < attempted; ++n) {
      const std::uint64_t old_stream = sent_on[n];
      const std::string what = where + ", re-driven send " + std::to_string(n);
      const bool done_before = journal.applied.contains(net_key(send_op(n)));
      auto redriven = a.net_stream_send(old_stream, base::as_bytes(chunk_text(n)), send_op(n), false);
      ++figures.redriven;
      if (done_before) {
        if (!redriven) fail(with_error(what + ", whose DONE line was in the journal", redriven.error()));
        if (!*redriven || (*redriven)->applied_now)
          fail(what + ": applied again although its DONE line was in the journal");
        ++figures.redriven_skipped;
      } else {
        expect_text(as_status(redriven),
                    "net-stream-send failed: no such stream " + std::to_string(old_stream),
                    what + ", without a DONE line, on its old stream");
        auto sent = must(a.net_stream_send(stream, base::as_bytes(chunk_text(n)), send_op(n), false),
                         what + " on the new stream");
        if (!sent || !sent->applied_now) fail(what + ": the send on the new stream was not applied now");
        sent_on[n] = stream;
        ++figures.redriven_applied;
        life.answered_now.push_back(n);
      }
      answered.insert(send_op(n));
    }

    if (!last) {
      // New sends until the kill; the kill falls into the send of `kill_at` or just after it.
      const std::uint64_t kill_at = std::min<std::uint64_t>(attempted + random() % 6, CHUNKS - 1);
      const long pause = static_cast<long>(random() % (MAX_KILL_PAUSE_MICROS + 1));
      std::atomic<bool> kill_sent{false};
      std::jthread killer;  // joined on every way out, a failure included
      for (std::uint64_t n = attempted; n < CHUNKS; ++n) {
        if (n == kill_at) {
          killer = std::jthread([&, pid = child.pid()] {
            std::this_thread::sleep_for(std::chrono::microseconds(pause));
            kill_sent = true;
            ::kill(pid, SIGKILL);
          });
        }
        sent_on[n] = stream;
        auto sent = a.net_stream_send(stream, base::as_bytes(chunk_text(n)), send_op(n), false);
        attempted = std::max(attempted, n + 1);
        if (!sent) {
          const std::string& message = sent.error().message;
          if (!kill_sent || message.rfind("net-", 0) == 0 || message.rfind("bad ", 0) == 0) {
            fail(with_error(where + ", send " + std::to_string(n), sent.error()));
          }
          life.cut = n;
          break;
        }
        if (!*sent || !(*sent)->applied_now) fail(where + ": a new send was not applied now");
        life.answered_now.push_back(n);
        answered.insert(send_op(n));
      }
      if (killer.joinable()) killer.join();
      child.kill_and_reap();
      if (!child.ended_by_sigkill()) fail(where + ": broker A ended before its kill");
      ++figures.kills;

      // The journal must load as the next life will load it.
      auto text = read_file(journal_a);
      auto parsed = broker::parse_journal(text);
      if (!parsed) fail(with_error(where + ": the journal does not parse after the kill", parsed.error()));
      auto reopened_journal = broker::open_effect_journal(journal_a);
      if (!reopened_journal)
        fail(with_error(where + ": the journal does not load after the kill", reopened_journal.error()));
      journal = std::move(*parsed);
      for (std::uint64_t op : answered) {
        if (!journal.applied.contains(net_key(op))) {
          fail(where + ": send op " + std::to_string(op) + " was answered but has no DONE line");
        }
      }
      if (life.cut) {
        broker::EffectKey key = net_key(send_op(*life.cut));
        if (journal.applied.contains(key)) {
          life.cut_state = Life::CutState::Applied;
          ++figures.cuts_applied;
        } else if (journal.pending.contains(key)) {
          life.cut_state = Life::CutState::Pending;
          ++figures.cuts_pending;
        } else {
          life.cut_state = Life::CutState::Absent;
          ++figures.cuts_absent;
        }
      }
    } else {
      for (std::uint64_t n = attempted; n < CHUNKS; ++n) {
        sent_on[n] = stream;
        auto sent = must(a.net_stream_send(stream, base::as_bytes(chunk_text(n)), send_op(n), false),
                         where + ", send " + std::to_string(n));
        if (!sent || !sent->applied_now) fail(where + ": a new send was not applied now");
        life.answered_now.push_back(n);
      }
      attempted = CHUNKS;
      auto finished = must(a.net_stream_send(stream, {}, FINISH_OP, true), where + ", finish");
      if (!finished || !finished->applied_now) fail(where + ": the finish was not applied now");
      // A replay within the same life is answered from the journal and sends nothing.
      for (std::uint64_t n = 0; n < CHUNKS; ++n) {
        auto sent = must(a.net_stream_send(sent_on[n], base::as_bytes(chunk_text(n)), send_op(n), false),
                         where + ", replayed send");
        if (!sent || sent->applied_now) fail(where + ": a replayed send was applied again");
      }
      auto final_state = must(broker::parse_journal(read_file(journal_a)), "journal at the end");
      for (std::uint64_t n = 0; n <= CHUNKS; ++n) {
        if (!final_state.applied.contains(net_key(SEND_OP_BASE + n))) {
          fail("send op " + std::to_string(SEND_OP_BASE + n) + " is not applied at the end");
        }
      }
    }
    lives.push_back(std::move(life));
  }

  // B's side: one stream per life that put bytes on the wire, the last one finished.
  std::vector<ipc::NetStreamInfo> streams;
  const auto finish_deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    streams = must(b.net_streams(), "net-streams");
    std::sort(streams.begin(), streams.end(),
              [](const auto& l, const auto& r) { return l.stream_id < r.stream_id; });
    if (!streams.empty() && streams.back().finished) break;
    if (Clock::now() > finish_deadline) fail("the last stream never finished at broker B");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::vector<std::uint64_t>> received;
  for (const auto& info : streams) {
    if (info.remote_id_hex != a_id_hex || info.initiated_locally) {
      fail("stream " + std::to_string(info.stream_id) + " at B is not from A");
    }
    if (auto subscribed = b.net_stream_subscribe(info.stream_id, 0); !subscribed) {
      fail(with_error("subscribe", subscribed.error()));
    }
    std::string bytes;
    read_stream_chunks(b, info.stream_id, info.next_seq, bytes);
    received.push_back(parse_chunks(bytes, info.stream_id));
  }

  // Every life's sends answered "applied now" must be there, and a cut whose DONE reached the
  // journal; a cut left pending may be there or not; nothing else.
  std::vector<std::size_t> optional;
  for (std::size_t i = 0; i < lives.size(); ++i) {
    if (lives[i].cut_state == Life::CutState::Pending) optional.push_back(i);
  }
  // A stream that carried nothing but its end (the last life may have nothing left to send).
  std::vector<std::vector<std::uint64_t>> nonempty;
  for (const auto& chunks : received) {
    if (!chunks.empty()) nonempty.push_back(chunks);
  }
  std::optional<std::uint64_t> matched;
  for (std::uint64_t mask = 0; mask < (1ull << optional.size()) && !matched; ++mask) {
    std::vector<std::vector<std::uint64_t>> expected;
    for (std::size_t i = 0; i < lives.size(); ++i) {
      std::vector<std::uint64_t> chunks = lives[i].answered_now;
      bool with_cut = lives[i].cut_state == Life::CutState::Applied;
      for (std::size_t bit = 0; bit < optional.size(); ++bit) {
        if (optional[bit] == i && (mask >> bit & 1)) with_cut = true;
      }
      if (with_cut) chunks.push_back(*lives[i].cut);
      if (!chunks.empty()) expected.push_back(std::move(chunks));
    }
    if (expected == nonempty) matched = mask;
  }
  if (!matched) {
    std::string text = "broker B's streams do not hold what A's lives sent\nreceived:";
    for (const auto& chunks : received) text += " " + list_text(chunks);
    text += "\nper life (answered applied_now true; cut):";
    for (const auto& life : lives) {
      text += " " + list_text(life.answered_now);
      if (life.cut)
        text += "+" + std::to_string(*life.cut) + "/" + std::to_string(static_cast<int>(life.cut_state));
    }
    fail(text);
  }
  for (std::size_t bit = 0; bit < optional.size(); ++bit) figures.duplicates += (*matched >> bit & 1) ? 1 : 0;
  std::vector<std::uint64_t> all;
  for (const auto& chunks : received) all.insert(all.end(), chunks.begin(), chunks.end());
  // Each write to the wire is preceded by a PENDING line of its own in A's journal, so no chunk
  // can reach B more often than its op has PENDING lines.
  std::map<std::uint64_t, std::uint64_t> pending_lines;
  {
    std::istringstream lines(read_file(journal_a));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string head;
      std::uint64_t session = 0, op = 0;
      if (fields >> head >> session >> op && head == "PENDING" && session == broker::NET_EFFECT_SESSION)
        ++pending_lines[op];
    }
  }
  for (std::uint64_t n = 0; n < CHUNKS; ++n) {
    const auto copies = static_cast<std::uint64_t>(std::count(all.begin(), all.end(), n));
    if (copies == 0) fail("chunk " + std::to_string(n) + " is lost");
    if (copies > pending_lines[send_op(n)]) {
      fail("chunk " + std::to_string(n) + " reached B " + std::to_string(copies) + " times with " +
           std::to_string(pending_lines[send_op(n)]) + " PENDING lines");
    }
  }

  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf(
      "broker restart test: seed %llu: %d kills survived; %llu operations re-driven (%llu dial/open answered "
      "\"retry with a fresh op_id\", %llu sends answered applied_now false, %llu sends run by the re-drive "
      "for want of a DONE line); kill cut a send after its DONE %d, between PENDING and DONE %d (bytes "
      "had reached B: %d), before PENDING %d; "
      "%zu streams at B; %.1f s\n",
      static_cast<unsigned long long>(seed), figures.kills, static_cast<unsigned long long>(figures.redriven),
      static_cast<unsigned long long>(figures.fresh_op_texts),
      static_cast<unsigned long long>(figures.redriven_skipped),
      static_cast<unsigned long long>(figures.redriven_applied), figures.cuts_applied, figures.cuts_pending,
      figures.duplicates, figures.cuts_absent, received.size(), seconds);
  std::fflush(stdout);
}

TEST(BrokerRestart, broker_killed_mid_send_redrive_is_exactly_once) {
  run_on_own_thread(broker_restart_mid_send_redrive_is_exactly_once);
}

}  // namespace
}  // namespace orv::itest
