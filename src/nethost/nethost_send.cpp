#include "nethost/nethost_send.hpp"

#include <asio/this_coro.hpp>

namespace orv::nethost {

asio::awaitable<base::Status> finish_sending(SendHalf& send) {
  if (auto* q = std::get_if<quic::SendStream>(&send.half)) {
    if (!q->valid()) co_return quic::stream_finished_error();
    ORV_CO_TRY(co_await q->finish());
    *q = quic::SendStream();
  } else {
    ORV_CO_TRY(std::get<base::PipeWriter>(send.half).shutdown());
  }
  send.finished = true;
  co_return base::ok();
}

namespace {

asio::awaitable<base::Status> write_to(SendHalf& send, base::Bytes bytes, SendUntil until) {
  if (auto* q = std::get_if<quic::SendStream>(&send.half)) {
    if (!q->valid()) co_return quic::stream_finished_error();  // its end was sent (finish_sending)
    if (until == SendUntil::Accepted) co_return co_await q->write_queued(std::move(bytes));
    co_return co_await q->write_all(std::move(bytes));
  }
  co_return co_await std::get<base::PipeWriter>(send.half).write_all(bytes);
}

}  // namespace

asio::awaitable<base::Status> send_on_stream(std::shared_ptr<StreamRecord> record, std::uint64_t stream_id,
                                             base::Bytes bytes, bool finish, SendUntil until) {
  ORV_CO_TRY_ASSIGN(auto guard, co_await record->send_mu.lock());
  SendHalf& send = record->send;
  if (!bytes.empty() || finish) send.used = true;
  if (send.broken) {
    co_return base::other_error("stream " + std::to_string(stream_id) +
                                " cannot send: an earlier send on it was abandoned part-way");
  }
  if (!bytes.empty()) {
    // Set until the write completes: a write cut off by the bound leaves the peer holding a
    // fragment of unknown length, so the stream must not carry anything after it.
    send.broken = true;
    // A QUIC write that need not be acknowledged is taken whole or not at all.
    const bool whole = until == SendUntil::Accepted && std::holds_alternative<quic::SendStream>(send.half);
    base::Status written = co_await write_to(send, std::move(bytes), until);
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (written.ok() || whole || cancelled == asio::cancellation_type::none) send.broken = false;
    ORV_CO_TRY(written);
  }
  if (finish) ORV_CO_TRY(co_await finish_sending(send));
  co_return base::ok();
}

}  // namespace orv::nethost
