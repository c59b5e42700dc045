#pragma once
// Broker A of the broker-restart tests: one life of orv-itest-broker-child, started on a data
// directory whose identity and journal outlive it, and a brain that reaches it.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "ipc/brain.hpp"
#include "proto/identity.hpp"

namespace orv::itest {

// What a restarted broker answers a dial or an open re-driven with an op_id that an earlier
// process applied.
inline const std::string DIAL_GONE =
    "net-dial op already applied but its connection is no longer held (broker restarted); retry with a "
    "fresh op_id";
inline const std::string OPEN_GONE =
    "stream-open op already applied but its stream is no longer held (broker restarted); retry with a "
    "fresh op_id";

// Writes `identity` where the child reads it (<dir>/identity.key, owner-only) and gives its
// public key in hex.
std::string write_child_identity(const std::filesystem::path& dir, const proto::SigningKey& identity);

// One life of broker A as a child process; killed and reaped when the value goes.
class BrokerChild {
 public:
  BrokerChild(const std::string& socket, const std::filesystem::path& dir);
  ~BrokerChild() { kill_and_reap(); }
  BrokerChild(const BrokerChild&) = delete;
  BrokerChild& operator=(const BrokerChild&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends SIGKILL (again, if a killer already did) and waits for the process to end.
  void kill_and_reap();
  bool ended_by_sigkill() const;
  // Sends `signo` and waits for the process to end; false when it did not end in time (it is
  // then left to kill_and_reap).
  bool signal_and_reap(int signo);
  // Whether the process ended by `signo`, once reaped.
  bool ended_by(int signo) const;

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

// Connects a brain to the child once it listens, with a bound on every read.
ipc::BrainClient connect_to_child(const std::string& name, BrokerChild& child);

}  // namespace orv::itest
