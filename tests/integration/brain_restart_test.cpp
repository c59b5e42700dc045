// The two brain-restart tests: a network stream between two brokers carries every chunk
// exactly once although a brain goes away in the middle and a new one takes its place.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixtures.hpp"

namespace orv::itest {
namespace {

// Two brokers, A and B, each in its own subdirectory of a fresh temporary directory.
struct TwoBrokers {
  // Members start in this order and end in reverse: the directory and both names exist before the
  // brokers that use them, and the brokers end before the directory goes.
  TempDir dir;
  std::string name_a = socket_path();
  std::string name_b = socket_path();
  broker::ServedBroker broker_a = start_broker(name_a, dir.path() / "a");
  broker::ServedBroker broker_b = start_broker(name_b, dir.path() / "b");
};

// Unwraps a result or ends the test with `what` and the error. It relies on `fail` not coming
// back, because the value is taken next without another check.
template <class T>
T must(base::Result<T> result, const std::string& what) {
  if (!result) fail(with_error(what, result.error()));
  return std::move(result).value();
}

void must(base::Status status, const std::string& what) {
  if (!status) fail(with_error(what, status.error()));
}

void expect_equal(std::uint64_t left, std::uint64_t right, const std::string& what) {
  if (left != right) {
    fail("assertion `left == right` failed: " + what + "\n  left: " + std::to_string(left) +
         "\n right: " + std::to_string(right));
  }
}

ipc::NetSent send_chunk(ipc::BrainClient& brain, std::uint64_t stream, std::string_view text,
                        std::uint64_t op, bool finish, const std::string& what) {
  // Two layers can be missing: `must` deals with a failed call, the check below with a call that
  // succeeded but brought no net-sent reply.
  auto sent = must(brain.net_stream_send(stream, base::as_bytes(text), op, finish), what);
  if (!sent) fail(what + ": no net-sent reply");
  return *sent;
}

void receiver_brain_restart_is_gapless_and_exactly_once() {
  TwoBrokers brokers;
  ipc::BrainClient a = connect_brain_retry(brokers.name_a);
  std::optional<ipc::BrainClient> b = connect_brain_retry(brokers.name_b);

  auto status = must(b->net_status(), "b status");
  auto conn = must(a.net_dial(status.addr, 1), "dial").conn_id;
  auto stream = must(a.net_stream_open(conn, 2), "open").stream_id;
  // Op ids 1 and 2 went to the dial and the open, so the sends use a range of their own: chunk n
  // goes out as op 100 + n, here 100 to 104.
  for (std::uint64_t n = 0; n < 5; ++n) send_chunk(a, stream, chunk_text(n), 100 + n, false, "send");

  std::uint64_t sid = wait_for_stream(*b);
  must(b->net_stream_subscribe(sid, 0), "subscribe");
  // This buffer lives on past the restart and collects what both brains read, so the final
  // comparison covers the seam between them.
  std::string buffer;
  read_stream_chunks(*b, sid, 5, buffer);
  auto cursor = b->stream_cursor(sid);
  if (!cursor) fail("cursor");
  // The cursor is the next sequence number wanted: with chunks 0 to 4 read it stands at 5.
  expect_equal(*cursor, 5, "cursor after the first five chunks");

  b.reset();  // the receiver's brain goes away; broker B keeps the stream and its ring

  // Chunks 5 to 19 go out as ops 105 to 119 while no brain is attached to broker B, so only the
  // broker can hold them for the next one.
  for (std::uint64_t n = 5; n < 20; ++n) {
    send_chunk(a, stream, chunk_text(n), 100 + n, false, "send into the dead window");
  }
  send_chunk(a, stream, "", 120, true, "finish");

  ipc::BrainClient b2 = connect_brain_retry(brokers.name_b);
  auto streams = must(b2.net_streams(), "net-streams");
  if (streams.size() != 1) fail("the stream survived the brain restart");
  expect_equal(streams.front().stream_id, sid, "stream id after the restart");
  // Starting at the saved cursor makes chunk 5 the first one delivered. Subscribing from 0 would
  // append chunks 0 to 4 to the buffer a second time.
  must(b2.net_stream_subscribe(sid, *cursor), "resubscribe");
  // The 20 is the position to reach in the stream, not a number of further chunks: only 15 data
  // chunks lie past the cursor.
  read_stream_chunks(b2, sid, 20, buffer);

  std::string expected;
  for (std::uint64_t n = 0; n < 20; ++n) expected += chunk_text(n);
  if (buffer != expected) fail("byte-exact: all chunks exactly once, in order, across the restart");
}

void sender_brain_restart_redrive_is_exactly_once() {
  TwoBrokers brokers;
  ipc::BrainClient b = connect_brain_retry(brokers.name_b);
  auto addr = must(b.net_status(), "b status").addr;

  std::optional<ipc::BrainClient> a1 = connect_brain_retry(brokers.name_a);
  auto c = must(a1->net_dial(addr, 1), "dial").conn_id;
  auto s = must(a1->net_stream_open(c, 2), "open").stream_id;
  for (std::uint64_t n = 0; n < 3; ++n) send_chunk(*a1, s, chunk_text(n), 100 + n, false, "send");

  a1.reset();  // the sender's crash
  ipc::BrainClient a2 = connect_brain_retry(brokers.name_a);

  // The new brain repeats the dial and the open under their first op ids, 1 and 2. Broker A has to
  // answer both as replays and hand back the ids it still holds.
  auto redial = must(a2.net_dial(addr, 1), "redial");
  if (redial.applied_now) fail("dial replay deduped");
  if (redial.conn_id != c) fail("same broker-held connection (C)");
  auto reopen = must(a2.net_stream_open(redial.conn_id, 2), "reopen");
  if (reopen.applied_now) fail("open replay deduped");
  if (reopen.stream_id != s) fail("same broker-held stream (C)");

  // Ops 100 to 102 were applied for the first brain and must come back with `applied_now` false;
  // ops 103 to 107 are new. Of the eight sends exactly three are therefore replays.
  int deduped = 0;
  for (std::uint64_t n = 0; n < 8; ++n) {
    auto sent = must(a2.net_stream_send(reopen.stream_id, base::as_bytes(chunk_text(n)), 100 + n, false),
                     "re-driven send");
    if (!sent) fail("acked");
    if (!sent->applied_now) ++deduped;
  }
  if (deduped != 3) fail("exactly the pre-crash sends dedup");
  send_chunk(a2, reopen.stream_id, "", 108, true, "finish");

  const auto& journal = *brokers.broker_a->journal();
  // Checks the journal's own record, besides the replies: the dial, the open and all eight chunk
  // sends have to be marked applied.
  for (std::uint64_t op : {1, 2}) {
    if (!journal.is_applied({broker::NET_EFFECT_SESSION, op})) {
      fail("assertion failed: broker_a.journal().is_applied((NET_EFFECT_SESSION, op))");
    }
  }
  for (std::uint64_t n = 0; n < 8; ++n) {
    if (!journal.is_applied({broker::NET_EFFECT_SESSION, 100 + n})) {
      fail("assertion failed: broker_a.journal().is_applied((NET_EFFECT_SESSION, 100 + n))");
    }
  }

  std::uint64_t sid = wait_for_stream(b);
  // Broker B's brain has read nothing so far, so subscribing from 0 shows all that crossed,
  // including any chunk sent twice.
  must(b.net_stream_subscribe(sid, 0), "subscribe");
  std::string buffer;
  read_stream_chunks(b, sid, 8, buffer);
  for (std::uint64_t n = 0; n < 8; ++n) {
    // A count of 0 means a lost chunk, and 2 means a replayed send went over the wire again.
    if (count_occurrences(buffer, chunk_text(n)) != 1) {
      fail("chunk " + std::to_string(n) + " must cross the wire exactly once\nbuf=" + buffer);
    }
  }
}

TEST(BrainRestart, receiver_brain_restart_is_gapless_and_exactly_once) {
  run_on_own_thread(receiver_brain_restart_is_gapless_and_exactly_once);
}

TEST(BrainRestart, sender_brain_restart_redrive_is_exactly_once) {
  run_on_own_thread(sender_brain_restart_redrive_is_exactly_once);
}

}  // namespace
}  // namespace orv::itest
