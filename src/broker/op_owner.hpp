#pragma once
// Which command and target each network op_id belongs to.
//
// The journal keys every network effect by op_id alone, so on its own it would answer a
// "net-stream-send" that reuses the op_id of an earlier "net-stream-open" with "already
// applied", although its bytes went nowhere. The broker therefore remembers, for every network
// op_id applied or in flight in this process, the command and the target that used it (dial: the
// remote id, open: the conn_id, send: the stream_id), and refuses every other use of that op_id.
// A repeat by the same command on the same target is a replay and goes to the journal as
// before. After a broker restart only the journal's record kind is left, which still tells a
// dial from a stream operation.
//
// Usage (a network handler):
//   const NetOpUse use = stream_send_use(stream_id);
//   ORV_TRY_ASSIGN(NetOpClaim claim, broker.op_owners().claim(op_id, use, *broker.journal()));
//   auto outcome = broker.journal()->run_net_once(op_id, use, ...);   // the claim ends with its scope

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/mutex.hpp"
#include "base/result.hpp"
#include "base/thread_safety.hpp"
#include "broker/net_use.hpp"

namespace orv::broker {

class EffectJournal;

class NetOpOwners;

// An op_id held for one use while its command runs. When the last claim of an op_id ends and
// the journal does not hold its key as applied (the effect failed), the op_id is free again.
class NetOpClaim {
 public:
  NetOpClaim(NetOpClaim&& other) noexcept;
  NetOpClaim& operator=(NetOpClaim&&) = delete;
  NetOpClaim(const NetOpClaim&) = delete;
  ~NetOpClaim();

 private:
  friend class NetOpOwners;
  NetOpClaim(NetOpOwners* owners, const EffectJournal* journal, std::uint64_t op_id)
      : owners_(owners), journal_(journal), op_id_(op_id) {}

  NetOpOwners* owners_;
  const EffectJournal* journal_;
  std::uint64_t op_id_;
};

class NetOpOwners {
 public:
  // Claims `op_id` for `use`. Refused with "op_id {} was already used by {use}; use a fresh
  // op_id" when another use holds the op_id in this process, and with "op_id {} was already
  // used by {use} before the broker restarted; use a fresh op_id" when the journal holds its key
  // as applied by another use, or, for lines that name no use, under a kind that `use`'s command
  // never writes.
  base::Result<NetOpClaim> claim(std::uint64_t op_id, NetOpUse use, const EffectJournal& journal);

 private:
  friend class NetOpClaim;
  void release(std::uint64_t op_id, const EffectJournal& journal);

  struct Owner {
    NetOpUse use;
    std::size_t running = 0;  // claims not yet ended
  };

  base::Mutex mutex_;
  std::unordered_map<std::uint64_t, Owner> owners_ GUARDED_BY(mutex_);
};

}  // namespace orv::broker
