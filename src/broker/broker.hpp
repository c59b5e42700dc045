#pragma once
// The broker: the process-side end of the IPC channel.
//
// A broker owns a local-socket listener, the table of pseudo-terminal sessions, the effects
// journal and, optionally, a network host, and serves any number of brains at once: one thread
// per connection, each reading one command at a time and answering on the same connection. The
// broker owns those threads and its sessions': dropping it kills every session's program and
// joins the session's threads, then joins the connection threads that have not been let go of.
// A subscriber costs no thread: its connection writer's thread carries its output.
//
//   ORV_TRY_ASSIGN(auto broker, Broker::bind(name, dir / "effects.log", net_host));
//   ServedBroker served(std::move(broker));  // serves until `served` goes (served_broker.hpp)

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/thread_list.hpp"
#include "broker/op_owner.hpp"
#include "broker/set_once.hpp"
#include "ipc/conn_writer.hpp"
#include "ipc/frame_budget.hpp"
#include "ipc/transport.hpp"
#include "platform/free_heap.hpp"

namespace orv::nethost {
class NetHost;
}  // namespace orv::nethost

namespace orv::broker {

class EffectJournal;
class SessionsTable;

inline constexpr std::size_t DEFAULT_RING_CAPACITY = 4096;

class Broker {
 public:
  // The same as bind_with_capacity with a ring of 4096 chunks.
  static base::Result<std::shared_ptr<Broker>> bind(std::string_view socket_name,
                                                    const std::filesystem::path& journal_path,
                                                    std::shared_ptr<nethost::NetHost> net);
  // Listens on `socket_name`, opens the journal (creating its directory and replaying its file)
  // and keeps `net` (may be null) for the broker's whole life; the host hands out no connection
  // or stream id that the journal's lines name. On failure nothing is left listening and the
  // network host handed in is released.
  static base::Result<std::shared_ptr<Broker>> bind_with_capacity(std::string_view socket_name,
                                                                  const std::filesystem::path& journal_path,
                                                                  std::shared_ptr<nethost::NetHost> net,
                                                                  std::size_t ring_capacity);

  // The accept loop: one thread per connection, owned by the broker. Running short of descriptors,
  // buffers, memory or threads does not end it: it pauses (see accept_backoff.hpp) and goes on,
  // and a connection whose thread cannot be started is closed. Returns only when an accept
  // fails otherwise, with that error; connections already running go on.
  static base::Error serve(const std::shared_ptr<Broker>& broker);
  // Wakes the accept loop, which then fails and returns; connections already running go on.
  void stop_accepting();

  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  const std::shared_ptr<EffectJournal>& journal() const { return journal_; }
  // The command and target each network op_id belongs to in this process.
  NetOpOwners& op_owners() { return op_owners_; }

  // The network host, or null for a broker bound without one (for good).
  nethost::NetHost* net() const { return net_ ? net_.get() : nullptr; }

  const std::shared_ptr<SessionsTable>& sessions() const { return sessions_; }
  std::size_t ring_capacity() const { return ring_capacity_; }
  // The next session id (1 for the first session); never reused while the broker lives.
  std::uint64_t take_session_id() { return next_session_id_.fetch_add(1, std::memory_order_relaxed); }

  // The restart-request flag that "brain-restart" raises. Empty unless the owner installs one;
  // installing succeeds once.
  bool install_restart_flag(std::shared_ptr<std::atomic<bool>> flag) {
    return restart_flag_.set(std::move(flag));
  }
  const std::shared_ptr<std::atomic<bool>>* restart_flag() const { return restart_flag_.get(); }

  const std::string& socket_name() const { return socket_name_; }

  // The time a connection's writer may go without progress before it gives the connection up
  // (10 s); connections accepted after a change use the new bound. Tests of the queue bounds
  // raise it, so that a slow machine reaches the bound under test first.
  std::chrono::milliseconds write_bound() const { return std::chrono::milliseconds(write_bound_ms_.load()); }
  void set_write_bound(std::chrono::milliseconds bound) { write_bound_ms_.store(bound.count()); }

  // How long a connection's frame may take to arrive whole, counted from its first byte and
  // including a wait for the frame budget (30 s); connections accepted after a change use the
  // new bound. Tests of what a slow frame holds set it.
  std::chrono::milliseconds frame_bound() const { return std::chrono::milliseconds(frame_bound_ms_.load()); }
  void set_frame_bound(std::chrono::milliseconds bound) { frame_bound_ms_.store(bound.count()); }

  // What the frames its connections are still reading may hold at once (256 MiB): a connection
  // whose next frame does not fit waits for room before it reads on (ipc/frame_budget.hpp).
  ipc::FrameBudget& frame_budget() { return frame_budget_; }

  // Hands back to the system what counted frames freed, a walk of the heap for every few MiB of
  // them at most (platform/free_heap.hpp).
  platform::HeapTrimmer& heap_trimmer() { return heap_trimmer_; }

 private:
  struct Listening;
  Broker(std::string socket_name, std::unique_ptr<Listening> listener, std::shared_ptr<EffectJournal> journal,
         std::shared_ptr<nethost::NetHost> net, std::size_t ring_capacity);

  std::string socket_name_;
  std::unique_ptr<Listening> listener_;
  std::shared_ptr<SessionsTable> sessions_;
  std::atomic<std::uint64_t> next_session_id_{1};
  std::size_t ring_capacity_;
  std::shared_ptr<EffectJournal> journal_;
  NetOpOwners op_owners_;
  const std::shared_ptr<nethost::NetHost> net_;  // set at bind, never changed
  SetOnce<std::shared_ptr<std::atomic<bool>>> restart_flag_;
  std::atomic<std::chrono::milliseconds::rep> write_bound_ms_{ipc::ConnWriter::DEFAULT_WRITE_BOUND.count()};
  std::atomic<std::chrono::milliseconds::rep> frame_bound_ms_{ipc::FRAME_BOUND.count()};
  ipc::FrameBudget frame_budget_;
  platform::HeapTrimmer heap_trimmer_;
  base::ThreadList connections_;  // each thread holds the broker until its brain goes
};

}  // namespace orv::broker
