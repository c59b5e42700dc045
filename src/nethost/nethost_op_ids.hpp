#pragma once
// The id each of the broker's journaled ops produced on a network host, by op id: the
// connection a dial made, the stream an open opened. The broker answers an op from it, whether
// this request ran the op or an earlier one did; an op run by an earlier broker process, whose
// host went with it, is not here.

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/mutex.hpp"
#include "base/thread_safety.hpp"

namespace orv::nethost {

class OpIds {
 public:
  std::optional<std::uint64_t> find(std::uint64_t op_id) const EXCLUDES(mutex_);
  void record(std::uint64_t op_id, std::uint64_t id) EXCLUDES(mutex_);

 private:
  mutable base::Mutex mutex_;
  std::unordered_map<std::uint64_t, std::uint64_t> ids_ GUARDED_BY(mutex_);
};

}  // namespace orv::nethost
