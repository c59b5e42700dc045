#pragma once
// The "pair-joined" reply the broker sends for a join's outcome. The pairing host knows why a
// join failed (its class and retry hint); the reply is an IPC record; the broker, which sees
// both, converts. Inline, so that the pairing host's own tests can write the reply too.

#include <string>

#include "base/result.hpp"
#include "ipc/msg.hpp"
#include "net/pairing/pairhost.hpp"

namespace orv::broker {

// The "pair-joined" reply for an outcome ("joined subnet '{}'" or the failure): ok with the
// success text, or the failure's class, retry seconds (a refusal that names a time only) and
// message.
inline ipc::PairJoinReply pair_join_reply(const base::Result<std::string>& outcome) {
  using net::pairing::PairJoinError;
  ipc::PairJoinReply reply;
  if (outcome.ok()) {
    reply.ok = true;
    reply.detail = outcome.value();
    return reply;
  }
  const base::Error& e = outcome.error();
  reply.ok = false;
  reply.failure_class = std::string(net::pairing::pair_join_class(e));
  const PairJoinError* failure = base::detail_of<PairJoinError>(e);
  if (failure != nullptr && failure->kind == PairJoinError::Kind::Refused)
    reply.retry_after_secs = failure->retry_secs;
  reply.detail = e.message;
  return reply;
}

}  // namespace orv::broker
