/*
 * Both sides of the meet are here, and they agree on endpoint ids because each derives the same
 * key from a subnet name and a step. The member binds an endpoint under that key and runs
 * serve_meet, which gives each accepted probe the member's address and then waits for the prober's
 * close. The joiner's meet_join derives the ids of the whole step window, probes them side by side
 * and dials the first address returned with PAIR_ALPN. Failures travel as Results whose texts name
 * the step that failed.
 */
#include "net/pairing/meet.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/hex.hpp"
#include "base/runtime.hpp"
#include "net/pairing/rendezvous.hpp"

namespace orv::net::pairing {

namespace {

// Needs at least four bytes; the caller passes the result of read_exact(4). Widening each byte
// before its shift keeps the top one out of the sign bit of an int. Bytes 00 00 01 2C give 300.
std::uint32_t be32(const base::Bytes& b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

}  // namespace

base::Error meet_endpoint_error(const base::Error& endpoint) {
  return base::other_error("rendezvous meet: " + endpoint.message);
}

base::Error meet_protocol_error(std::string_view text) {
  return base::other_error("rendezvous meet protocol error: " + std::string(text));
}

// The prefix counts the bytes of the JSON text and not itself, so a text of 300 bytes goes out as
// 00 00 01 2C and then the text, 304 bytes in all.
base::Result<base::Bytes> encode_meet_reply(const PeerAddress& addr) {
  std::string text;
  // An exception from the serialising becomes an InvalidData error, so give_meet_answer can report
  // it like its other failures.
  try {
    text = peer_address_to_json(addr).dump();
  } catch (const std::exception& e) {
    return base::Error{base::ErrorKind::InvalidData, e.what()};
  }
  const auto n = static_cast<std::uint32_t>(text.size());
  base::Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

asio::awaitable<base::Result<quic::Endpoint>> meet_host(asio::any_io_executor ex, std::string subnet,
                                                        std::uint64_t step, RelayChoice relay,
                                                        bool no_address_lookup, BindMode bind) {
  proto::SigningKey key = rendezvous_key(rendezvous_secret(subnet, step));
  // Only the meet protocol is offered on this endpoint; the pairing connection goes to the address
  // in the answer, under PAIR_ALPN.
  std::vector<std::string> alpns;
  alpns.emplace_back(MEET_ALPN);
  auto bound =
      co_await bind_endpoint(std::move(ex), key, std::move(relay), no_address_lookup, std::move(alpns), bind);
  // The wipe comes after the bind has returned, with an endpoint or an error, and clears this
  // local copy.
  key.secret.fill(0);
  co_return bound;
}

namespace {

base::Error meet_endpoint_closed() {
  return meet_endpoint_error(endpoint_error(EndpointError::Step::Bind, "meet endpoint closed"));
}

// False while the connection has no close information. The reason has to match as well as the
// code, because MeetCloseWaits also closes with code 0 but with an empty reason.
bool closed_as_met(const quic::Connection& conn) {
  const std::optional<quic::CloseInfo> info = conn.close_info();
  return info && info->kind == quic::CloseInfo::Kind::ApplicationClose && info->code == MEET_CLOSE_CODE &&
         info->reason == MEET_CLOSE_REASON;
}

std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }

// Awaitables on one co_await chain share their cancellation state, so this reports whether the
// coroutine that awaits it was cancelled.
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<base::Result<MeetAnswer>> give_meet_answer(quic::Incoming incoming, PeerAddress reply) {
  // The layer's accept completes the handshake too: one step covers both.
  auto conn = co_await incoming.accept();
  if (!conn.ok()) co_return meet_protocol_error("connecting: " + conn.error().message);
  quic::Connection held = *conn;
  // Two layers come back from with_timeout: an empty optional means the time ran out, while a
  // filled one holds the operation's own Result, which may still be an error. The probe read below
  // is taken apart the same way.
  auto bi = co_await base::with_timeout(MEET_STREAM_WAIT, held.accept_bi());
  if (!bi) co_return meet_protocol_error("accept_bi: no stream within " + seconds_text(MEET_STREAM_WAIT));
  if (!bi->ok()) co_return meet_protocol_error("accept_bi: " + bi->error().message);
  quic::BiStream stream = std::move(*bi).value();
  // The probe's bytes are not looked at: any short probe gets the answer.
  auto probe = co_await base::with_timeout(MEET_PROBE_WAIT, stream.recv.read_to_end(MEET_PROBE_LIMIT));
  if (!probe) co_return meet_protocol_error("read probe: no probe within " + seconds_text(MEET_PROBE_WAIT));
  if (!probe->ok()) co_return meet_protocol_error("read probe: " + probe->error().message);
  auto bytes = encode_meet_reply(reply);
  if (!bytes.ok()) co_return meet_protocol_error("encode addr: " + bytes.error().message);
  // A failed write is no error yet. It travels in the MeetAnswer, because only the prober's close,
  // seen later, tells whether the answer was read all the same.
  base::Status written = co_await stream.send.write_final(bytes.value());
  co_return MeetAnswer{std::move(held), std::move(written)};
}

// How the wait ended matters only when the write failed. After a good write a prober that stays
// silent for the full MEET_CLOSE_WAIT still counts as served; after a failed one only a "met"
// close does.
asio::awaitable<base::Status> await_meet_close(MeetAnswer answer) {
  (void)co_await base::with_timeout(MEET_CLOSE_WAIT, answer.conn.closed());
  // A prober that has the answer lets go of its stream and closes with "met" at once; that
  // may cut the write short (the stream stopped, or the connection gone) before its
  // acknowledgement arrived here. The "met" close says the answer was read.
  if (!answer.written.ok() && !closed_as_met(answer.conn))
    co_return meet_protocol_error("write addr: " + answer.written.error().message);
  co_return base::Status{};
}

asio::awaitable<base::Status> answer_meet_probe(quic::Incoming incoming, PeerAddress reply) {
  auto answer = co_await give_meet_answer(std::move(incoming), std::move(reply));
  if (!answer.ok()) co_return std::move(answer).error();
  co_return co_await await_meet_close(std::move(answer).value());
}

// Takes a single connection attempt and returns; serve_meet is the loop. No attempt from
// accept_incoming is reported as a closed endpoint.
asio::awaitable<base::Status> serve_meet_probe(quic::Endpoint meet, PeerAddress reply) {
  std::optional<quic::Incoming> incoming = co_await accept_incoming(meet);
  if (!incoming) co_return meet_endpoint_closed();
  co_return co_await answer_meet_probe(std::move(*incoming), std::move(reply));
}

namespace {

// The answered connections of one meet endpoint that wait for their prober's close, oldest
// first. They hold no serving place, so their number has a bound of its own: a newer one lets
// the oldest go, which has had the longest to read its answer.
class MeetCloseWaits {
 public:
  // Holds `conn` among the waiting until the scope ends.
  class Entry {
   public:
    Entry(std::shared_ptr<MeetCloseWaits> waits, quic::Connection conn)
        : waits_(std::move(waits)), conn_(std::move(conn)) {
      waits_->add(conn_);
    }
    // A copy would take the connection off the list when the first of the two ended, while the
    // other's scope was still waiting.
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    // The connection may already be gone from the list, pushed out by a newer one; remove then
    // finds nothing to erase.
    ~Entry() { waits_->remove(conn_); }

   private:
    // Shared with serve_meet and the other answering tasks, so the list exists for as long as an
    // entry may still have to remove itself.
    std::shared_ptr<MeetCloseWaits> waits_;
    quic::Connection conn_;
  };

 private:
  void add(const quic::Connection& conn) {
    // The size is tested before the push, so the list never exceeds MEET_MAX_CLOSE_WAITS: with 32
    // waiting, the 33rd first takes out the front one. That one is handed out of the lambda so
    // that its close runs after the lock is released.
    std::optional<quic::Connection> oldest = waiting_.with([&](std::deque<quic::Connection>& waiting) {
      std::optional<quic::Connection> out;
      if (waiting.size() >= MEET_MAX_CLOSE_WAITS) {
        out = std::move(waiting.front());
        waiting.pop_front();
      }
      waiting.push_back(conn);
      return out;
    });
    // Closing ends the oldest one's wait at once, as the end of its wait would have.
    if (oldest) oldest->close(0, {});
  }
  void remove(const quic::Connection& conn) {
    waiting_.with([&](std::deque<quic::Connection>& waiting) { std::erase(waiting, conn); });
  }

  base::Guarded<std::deque<quic::Connection>> waiting_;
};

}  // namespace

asio::awaitable<base::Error> serve_meet(quic::Endpoint meet, PeerAddress reply,
                                        std::function<void(const base::Status&)> on_served) {
  const base::Executor ex = co_await asio::this_coro::executor;
  // A channel of MEET_MAX_PROBERS places: sending takes one (waiting while all are taken),
  // receiving gives one back.
  using Places = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  auto places = std::make_shared<Places>(ex, MEET_MAX_PROBERS);
  auto close_waits = std::make_shared<MeetCloseWaits>();
  std::vector<base::TaskHandle> serving;
  // Declared after `serving`, so it is destroyed first, while the handles still exist. It runs on
  // every way out of the coroutine, and the tasks it aborts see themselves as cancelled and skip
  // on_served.
  struct AbortOnExit {
    std::vector<base::TaskHandle>& tasks;
    ~AbortOnExit() {
      for (auto& t : tasks) t.abort();
    }
  } abort_on_exit{serving};
  // The lambda captures nothing and takes all it needs as parameters: those are kept in the
  // coroutine's own frame, whereas captures would live in this closure, which a spawned task must
  // not depend on.
  auto answer = [](quic::Incoming incoming, PeerAddress reply, std::shared_ptr<Places> places,
                   std::shared_ptr<MeetCloseWaits> close_waits,
                   std::function<void(const base::Status&)> on_served) -> asio::awaitable<void> {
    std::optional<base::Result<MeetAnswer>> given;
    {
      // As a destructor this gives the place back however the answering ends, be it an answer, an
      // error, an exception or an abort. Each running answer has one message in the channel, so
      // there is one to receive.
      struct GiveBack {
        std::shared_ptr<Places> places;
        ~GiveBack() {
          places->try_receive([](asio::error_code, int) {});
        }
      } give_back{places};
      given = co_await give_meet_answer(std::move(incoming), std::move(reply));
    }
    // The place is free again: a prober that holds on after its answer keeps nobody else from
    // being served.
    base::Status served;
    if (given->ok()) {
      // The entry takes its own copy of the connection before the next line moves the answer away,
      // and stays on the list until the wait is over.
      const MeetCloseWaits::Entry waiting(close_waits, given->value().conn);
      served = co_await await_meet_close(std::move(*given).value());
    } else {
      served = std::move(*given).error();
    }
    if (!co_await cancelled()) on_served(served);
  };
  for (;;) {
    // The place is taken before accepting, so with 16 probes being answered a 17th attempt is not
    // accepted until one of them ends. Through as_tuple a failed send arrives as `ec` instead of
    // an exception.
    auto [ec] =
        co_await places->async_send(asio::error_code{}, 0, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return meet_endpoint_closed();
    std::optional<quic::Incoming> incoming = co_await accept_incoming(meet);
    if (!incoming) {
      // No task was started for the place taken above, so it is given back here.
      places->try_receive([](asio::error_code, int) {});
      co_return meet_endpoint_closed();
    }
    // Handles of finished tasks are dropped before each new one is added; otherwise the vector
    // would grow with every probe for as long as the endpoint serves.
    std::erase_if(serving, [](const base::TaskHandle& t) { return t.finished(); });
    serving.push_back(base::spawn_task(
        ex, answer(std::move(*incoming), reply, places, close_waits, on_served), "meet probe connection"));
  }
}

asio::awaitable<base::Result<PeerAddress>> meet_probe(quic::Endpoint endpoint, PeerAddress target) {
  auto dialed = co_await connect_endpoint(std::move(endpoint), std::move(target), std::string(MEET_ALPN));
  if (!dialed.ok()) co_return meet_endpoint_error(dialed.error());
  quic::Connection conn = std::move(dialed).value();
  auto bi = co_await conn.open_bi();
  if (!bi.ok()) co_return meet_protocol_error("open_bi: " + bi.error().message);
  const base::Bytes probe{MEET_PROBE_BYTE};
  if (auto st = co_await bi->send.write_all(probe); !st.ok())
    co_return meet_protocol_error("write probe: " + st.error().message);
  // The member reads the probe up to the end of the stream, so without this finish it would wait
  // out MEET_PROBE_WAIT and send no answer.
  if (auto st = co_await bi->send.finish(); !st.ok())
    co_return meet_protocol_error("finish probe: " + st.error().message);
  auto len = co_await bi->recv.read_exact(4);
  if (!len.ok()) co_return meet_protocol_error("read len: " + len.error().message);
  const std::uint32_t n = be32(len.value());
  // The announced length is checked before the body is read: 4096 passes, 4097 is refused.
  if (n > MEET_REPLY_LIMIT) co_return meet_protocol_error("meet reply too large: " + std::to_string(n));
  base::Bytes body;
  if (n > 0) {
    auto read = co_await bi->recv.read_exact(n);
    if (!read.ok()) co_return meet_protocol_error("read addr: " + read.error().message);
    body = std::move(read).value();
  }
  auto addr =
      peer_address_from_json_text(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!addr.ok()) co_return meet_protocol_error("decode addr: " + addr.error().message);
  // Closing so only after the address has been decoded is what lets closed_as_met take this close
  // as proof that the answer was read. The error returns above do not send it.
  conn.close(MEET_CLOSE_CODE, MEET_CLOSE_REASON);
  co_return std::move(addr).value();
}

asio::awaitable<base::Result<PeerAddress>> meet_probe_task(quic::Endpoint endpoint, quic::EndpointId id) {
  PeerAddress target;
  target.id = id;
  std::optional<base::Result<PeerAddress>> r;
  // Timeouts and standard exceptions both become ordinary errors, so one failed probe is just
  // another result for meet_join to pass over. The time limit covers the dial as well as the
  // exchange.
  try {
    r = co_await base::with_timeout(MEET_PROBE_TIMEOUT, meet_probe(std::move(endpoint), std::move(target)));
  } catch (const std::exception& e) {
    co_return meet_protocol_error(std::string("probe task: ") + e.what());
  }
  if (!r) co_return meet_protocol_error("meet probe timed out");
  co_return std::move(*r);
}

asio::awaitable<base::Result<quic::Connection>> meet_join(quic::Endpoint endpoint, std::string subnet,
                                                          std::uint64_t step) {
  base::TaskSet<base::Result<PeerAddress>> probes(co_await asio::this_coro::executor);
  // The public key of each step's value serves as the endpoint id, the counterpart of meet_host
  // binding under the same key. Only that public half is needed, so the secret is wiped at once.
  // An invalid id ends the whole join, not just its own probe.
  for (const RendezvousValue& value : rendezvous_window(subnet, step)) {
    proto::SigningKey key = rendezvous_key(value);
    const proto::KeyBytes bytes = proto::public_key_bytes(proto::public_key_of(key));
    key.secret.fill(0);
    quic::EndpointId id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    if (!quic::is_valid_endpoint_id(id))
      co_return meet_protocol_error("derived id invalid: " + base::hex_encode(bytes));
    probes.spawn(meet_probe_task(endpoint_clone(endpoint), id));
  }
  std::optional<base::Error> last;
  // Results are taken as the probes end, not in window order. If two fail and a third answers,
  // both errors are dropped; if all fail, the last to end is returned.
  for (;;) {
    std::optional<base::Result<PeerAddress>> done = co_await probes.next();
    if (!done) break;
    if (done->ok()) {
      PeerAddress found = std::move(*done).value();
      // One address is enough, so the other probes are stopped before dialling. From here the join
      // depends on this dial alone: if it fails, its error is returned and no further probe is
      // consulted.
      probes.abort_all();
      auto dialed = co_await connect_endpoint(endpoint, std::move(found), std::string(PAIR_ALPN));
      if (!dialed.ok()) co_return meet_endpoint_error(dialed.error());
      co_return std::move(dialed).value();
    }
    last = std::move(*done).error();
  }
  // Reached without an error when the task set yielded no result at all.
  if (!last) co_return meet_protocol_error("probe task: ended without a result");
  co_return std::move(*last);
}

}  // namespace orv::net::pairing
