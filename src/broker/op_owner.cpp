#include "broker/op_owner.hpp"

#include <optional>
#include <utility>

#include "broker/effect.hpp"

namespace orv::broker {
namespace {

// What a journal kind says about the command that wrote it, for a key applied before a restart
// by a line that names no use.
std::string describe_kind(EffectKind kind) {
  switch (kind) {
    case EffectKind::NetDial:
      return "net-dial";
    case EffectKind::NetSend:
      return "net-stream-open or net-stream-send";
    default:
      return "a " + std::string(as_str(kind)) + " effect";
  }
}

base::Error refusal(std::uint64_t op_id, const std::string& earlier) {
  return base::other_error("op_id " + std::to_string(op_id) + " was already used by " + earlier +
                           "; use a fresh op_id");
}

}  // namespace

NetOpClaim::NetOpClaim(NetOpClaim&& other) noexcept
    : owners_(std::exchange(other.owners_, nullptr)), journal_(other.journal_), op_id_(other.op_id_) {}

NetOpClaim::~NetOpClaim() {
  if (owners_ != nullptr) owners_->release(op_id_, *journal_);
}

base::Result<NetOpClaim> NetOpOwners::claim(std::uint64_t op_id, NetOpUse use, const EffectJournal& journal) {
  base::MutexLock lock(mutex_);
  auto it = owners_.find(op_id);
  if (it != owners_.end()) {
    if (it->second.use != use) return refusal(op_id, describe_use(it->second.use));
    ++it->second.running;
    return NetOpClaim(this, &journal, op_id);
  }
  // No use in this process: a key applied by an earlier broker process names the use that
  // applied it, and only that use is a replay. Lines from before they named their use carry
  // only the kind, which covers both stream commands, so those two, and the targets, can no
  // longer be told apart; such a repeat is answered as a replay.
  const EffectKey key{NET_EFFECT_SESSION, op_id};
  if (std::optional<NetOpUse> earlier = journal.applied_use(key)) {
    if (*earlier != use) return refusal(op_id, describe_use(*earlier) + " before the broker restarted");
  } else if (std::optional<EffectKind> kind = journal.applied_kind(key);
             kind && *kind != kind_of(use.command)) {
    return refusal(op_id, describe_kind(*kind) + " before the broker restarted");
  }
  owners_.emplace(op_id, Owner{std::move(use), 1});
  return NetOpClaim(this, &journal, op_id);
}

void NetOpOwners::release(std::uint64_t op_id, const EffectJournal& journal) {
  base::MutexLock lock(mutex_);
  auto it = owners_.find(op_id);
  if (it == owners_.end() || --it->second.running > 0) return;
  // An applied op_id stays with its use for the life of the process; one whose effect failed
  // (still pending, or never written) may be used afresh.
  if (!journal.is_applied({NET_EFFECT_SESSION, op_id})) owners_.erase(it);
}

}  // namespace orv::broker
