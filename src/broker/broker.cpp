#include "broker/broker.hpp"

#include <utility>

#include "broker/accept_backoff.hpp"
#include "broker/conn.hpp"
#include "broker/effect.hpp"
#include "broker/session.hpp"
#include "broker/session_commands.hpp"
#include "ipc/transport.hpp"
#include "nethost/nethost.hpp"
#include "platform/free_heap.hpp"
#include "platform/fs.hpp"

namespace orv::broker {

struct Broker::Listening {
  platform::LocalListener listener;
};

Broker::Broker(std::string socket_name, std::unique_ptr<Listening> listener,
               std::shared_ptr<EffectJournal> journal, std::shared_ptr<nethost::NetHost> net,
               std::size_t ring_capacity)
    : socket_name_(std::move(socket_name)),
      listener_(std::move(listener)),
      sessions_(std::make_shared<SessionsTable>()),
      ring_capacity_(ring_capacity),
      journal_(std::move(journal)),
      net_(std::move(net)) {
  // Large frames come and go in bursts; what they cost must not stay with the allocator.
  platform::bound_free_heap();
}

Broker::~Broker() { end_sessions(*sessions_); }

void Broker::stop_accepting() { listener_->listener.shutdown(); }

base::Result<std::shared_ptr<Broker>> Broker::bind(std::string_view socket_name,
                                                   const std::filesystem::path& journal_path,
                                                   std::shared_ptr<nethost::NetHost> net) {
  return bind_with_capacity(socket_name, journal_path, std::move(net), DEFAULT_RING_CAPACITY);
}

base::Result<std::shared_ptr<Broker>> Broker::bind_with_capacity(std::string_view socket_name,
                                                                 const std::filesystem::path& journal_path,
                                                                 std::shared_ptr<nethost::NetHost> net,
                                                                 std::size_t ring_capacity) {
  // The network host handed in is released with `net` on every early return.
  // A journal or store write past the file size limit is then an error its caller answers,
  // as on a full disk, instead of the end of the broker.
  platform::ignore_file_size_signal();
  ORV_TRY_ASSIGN(auto listener, ipc::transport::listen(socket_name));
  auto listening = std::make_unique<Listening>(Listening{std::move(listener)});
  ORV_TRY_ASSIGN(auto journal, open_effect_journal(journal_path));
  // An op re-driven on a connection or stream id of an earlier broker process must not reach
  // a new connection or stream that happens to get the same id.
  if (net) net->set_aside_ids(journal->net_ids_at_open().conns, journal->net_ids_at_open().streams);
  return std::shared_ptr<Broker>(new Broker(std::string(socket_name), std::move(listening),
                                            std::move(journal), std::move(net), ring_capacity));
}

base::Error Broker::serve(const std::shared_ptr<Broker>& broker) {
  AcceptBackoff backoff;
  for (;;) {
    int code = 0;
    auto stream = broker->listener_->listener.accept(&code);
    if (!stream.ok()) {
      // Out of descriptors or memory: connections that end give them back, so the loop waits
      // for that instead of ending and refusing every later brain.
      if (is_accept_shortage(code)) {
        backoff.pause(stream.error().message);
        continue;
      }
      return std::move(stream).error();
    }
    // The writer's handle on the connection is made here, so that running out of descriptors
    // for it pauses the loop (with its line) like a failed accept, instead of closing every
    // brain unanswered while accept itself still finds the one descriptor it needs.
    auto send_half = stream->try_clone();
    if (!send_half.ok()) {
      backoff.pause(send_half.error().message + "; a connection was closed unanswered");
      continue;
    }
    if (!broker->connections_.start(
            [broker, stream = std::move(stream).value(), send_half = std::move(send_half).value()]() mutable {
              (void)handle_connection(broker, std::move(stream), std::move(send_half));
            })) {
      // Out of threads: this connection is closed unanswered (its stream went with the
      // thread's state), and the loop pauses as for any other shortage.
      backoff.pause("failed to spawn thread for a connection; it was closed");
      continue;
    }
    backoff.served();
  }
}

}  // namespace orv::broker
