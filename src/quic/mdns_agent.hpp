#pragma once
// Internal: the local-network lookup of one endpoint, the responder and the querier in one, on
// the endpoint's strand. It answers questions for its own id with the endpoint's addresses,
// announces them when it starts and withdraws them when it stops, caches what others announce
// (bounded, mdns_cache.hpp), and looks ids up by asking again at growing intervals until an
// answer comes or the lookup's wait is over.
//
// It owns no socket: `send` puts a packet on the network (mdns_socket.hpp does, to the
// multicast groups; a test gives a function of its own) and `on_packet` takes what arrived.
// Every member runs on the strand.

#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/bytes.hpp"
#include "quic/mdns_cache.hpp"
#include "quic/mdns_wire.hpp"
#include "quic/op.hpp"
#include "quic/types.hpp"

namespace orv::quic::detail::mdns {

// How long the own record may be cached by others, and how often a responder answers at most.
inline constexpr std::chrono::seconds OWN_TTL{120};
inline constexpr std::chrono::milliseconds ANSWER_GAP{200};

// A lookup in progress: `found` gets each batch of addresses not reported before, `ended` is
// called once when the wait is over (not after cancel()).
struct Lookup {
  EndpointId id{};
  std::function<void(const std::vector<IpAddr>&)> found;
  std::function<void()> ended;
  std::vector<IpAddr> reported;
  std::chrono::steady_clock::time_point until;
  std::chrono::milliseconds next_gap{250};
  std::unique_ptr<asio::steady_timer> timer;
  bool active = true;
};

// Whether an endpoint bound to `bound` gets the local-network lookup: not when the config asks
// for none, not while ORV_QUIC_MDNS is "off", and not when every bound address is a loopback
// one (such an endpoint has nothing to tell the network and never asks it).
bool lookup_wanted(const EndpointConfig& config, const std::vector<IpAddr>& bound);

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  using Send = std::function<void(base::ByteView)>;
  using OwnAddrs = std::function<std::vector<IpAddr>()>;

  Agent(Strand strand, EndpointId own, OwnAddrs own_addrs, Send send);

  // Announces the own record (now and once more a second later).
  void start();
  void on_packet(base::ByteView packet);
  // Looks `id` up for at most `wait`: what the cache knows is reported at once (posted), then
  // every new answer.
  std::shared_ptr<Lookup> lookup(const EndpointId& id, std::chrono::milliseconds wait,
                                 std::function<void(const std::vector<IpAddr>&)> found,
                                 std::function<void()> ended);
  void cancel(const std::shared_ptr<Lookup>& lookup);
  // Withdraws the own record and ends every lookup; nothing is sent afterwards.
  void stop();

  const AnswerCache& cache() const { return cache_; }

 private:
  void answer();
  void send_record(std::uint32_t ttl);
  void ask(const std::shared_ptr<Lookup>& lookup);
  void report(Lookup& lookup, const std::vector<IpAddr>& addrs);
  void finish(const std::shared_ptr<Lookup>& lookup);
  std::vector<IpAddr> advertised() const;

  Strand strand_;
  EndpointId own_;
  OwnAddrs own_addrs_;
  Send send_;
  AnswerCache cache_;
  std::vector<std::shared_ptr<Lookup>> lookups_;
  asio::steady_timer announce_timer_;
  asio::steady_timer answer_timer_;
  std::chrono::steady_clock::time_point last_answer_{};
  bool answer_pending_ = false;
  bool stopped_ = false;
};

}  // namespace orv::quic::detail::mdns
