// The meet publisher: one rendezvous meet endpoint per attached subnet and step, each kept up
// through the step after its own, so that a joiner whose clock is a step off still finds one.

#include "net/pairing/pairhost_meet.hpp"

#include <asio/this_coro.hpp>
#include <functional>
#include <string>
#include <utility>

#include "base/diag.hpp"
#include "net/pairing/meet.hpp"
#include "net/pairing/ntp.hpp"
#include "net/pairing/pairhost.hpp"
#include "net/pairing/totp.hpp"
#include "store/attachment.hpp"

namespace orv::net::pairing {

namespace pairing = net::pairing;

// The host holds its own port, and meets of several subnets and of two steps overlap, so a fixed
// port could not serve them all.
net::BindMode meet_bind_mode(net::BindMode host) {
  if (host.tag == net::BindMode::Tag::Port) return net::BindMode::default_sockets();
  return host;
}

bool is_attached_subnet(const store::AttachmentStore& attachment, std::string_view name) {
  return !store::is_detached(attachment, name);
}

// Rounds up to the next multiple of the step: with 30-second steps, 95 / 30 + 1 is 4, so the
// boundary is 120 and the sleep is 25. Exactly on a boundary, at 90, it is a full 30. Should the
// product wrap near the top of the range, `left` is 0 and the floor of 1 keeps the loop from
// spinning.
std::uint64_t meet_sleep_secs(std::uint64_t now) {
  const std::uint64_t next = (now / pairing::TOTP_STEP_SECS + 1) * pairing::TOTP_STEP_SECS;
  const std::uint64_t left = next > now ? next - now : 0;
  return left < 1 ? 1 : left;
}

// Each round starts the meets of one step, sleeps to the boundary and only then stops those of the
// round before. The meets started for step 10 become `previous` when that round ends and are
// aborted at the end of the round for step 11.
asio::awaitable<void> meet_publisher_loop_with(MeetPublisherDeps deps) {
  std::vector<base::TaskHandle> previous;
  for (;;) {
    const std::uint64_t step = pairing::step_of(deps.now()).step;
    std::vector<base::TaskHandle> current;
    // The store files are read on the runtime's blocking thread, not on a worker.
    const std::vector<std::string> names =
        co_await base::run_blocking([&] { return deps.attached_subnets(); });
    for (const std::string& name : names) current.push_back(deps.publish(name, step));
    // The clock is read again because loading the names and starting the tasks took time; a sleep
    // counted from the first reading would overrun the boundary.
    const std::uint64_t secs = meet_sleep_secs(deps.now());
    const bool go_on = co_await deps.sleep(std::chrono::seconds(secs));
    for (auto& h : previous) h.abort();
    // Moved before the exit test, so that when the sleep reports false the abort after the loop
    // reaches this round's tasks too.
    previous = std::move(current);
    if (!go_on) break;
  }
  for (auto& h : previous) h.abort();
}

// Serves one step's meet until the publisher loop aborts the task. A failed bind is logged and
// ends the task; it is not retried within that step.
asio::awaitable<void> publish_meet(net::RelayChoice relay, std::string subnet, std::uint64_t step,
                                   net::PeerAddress host_addr, net::BindMode bind, bool no_address_lookup) {
  auto bound = co_await pairing::meet_host(co_await asio::this_coro::executor, subnet, step, std::move(relay),
                                           no_address_lookup, bind);
  if (!bound.ok()) {
    base::diag_line("PAIR_MEET_BIND_FAIL:", subnet + ": " + bound.error().message);
    co_return;
  }
  quic::Endpoint meet = std::move(bound).value();
  // Closing on the way out (an abort included) withdraws the endpoint at once, even while a
  // prober still holds a connection to it.
  struct CloseOnExit {
    quic::Endpoint ep;
    ~CloseOnExit() { ep.close(); }
  } closer{meet};
  base::diag_line("PAIR_MEET_UP:", subnet + " step=" + std::to_string(step) +
                                       " id=" + net::endpoint_id_hex(meet) +
                                       " addr=" + net::peer_address_debug(net::endpoint_addr(meet)));
  const std::string answered = subnet + " step=" + std::to_string(step);
  const std::string failed = subnet + ": ";
  const std::function<void(const base::Status&)> report = [answered, failed](const base::Status& served) {
    if (served.ok()) {
      base::diag_line("PAIR_MEET_ANSWERED:", answered);
    } else {
      base::diag_line("PAIR_MEET_SERVE_ERR:", failed + served.error().message);
    }
  };
  for (;;) {
    // The callback is moved into serve_meet, so each round gives away a copy and keeps `report`
    // for the next.
    std::function<void(const base::Status&)> each = report;
    const base::Error ended = co_await pairing::serve_meet(meet, host_addr, std::move(each));
    // Aborted at the step change: the endpoint is withdrawn on purpose, nothing failed.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return;
    base::diag_line("PAIR_MEET_SERVE_ERR:", failed + ended.message);
    // The pause keeps an endpoint that fails at once from looping hot and flooding the log.
    if (!co_await base::sleep_for(std::chrono::milliseconds(200))) co_return;
  }
}

asio::awaitable<void> meet_publisher_loop(base::Executor ex, quic::Endpoint endpoint, net::RelayChoice relay,
                                          bool no_address_lookup, net::BindMode bind) {
  const net::BindMode meet_bind = meet_bind_mode(bind);
  MeetPublisherDeps deps;
  deps.now = [clock = ceremony_clock_for(bind)] { return clock.now(); };
  deps.sleep = [](std::chrono::seconds s) { return base::sleep_for(s); };
  // Called afresh every round, so an attach or detach takes effect at the next step; the last meet
  // of a detached subnet still runs out its extra step.
  deps.attached_subnets = [] {
    const store::AttachmentStore attachment = store::load_attachment();
    std::vector<std::string> names;
    for (const auto& record : store::load_subnets().subnets)
      if (is_attached_subnet(attachment, record.name)) names.push_back(record.name);
    return names;
  };
  // The host's address is read at each publish, so a changed address is handed out from the next
  // step on, while a meet already running keeps the one it was given.
  deps.publish = [ex, endpoint, relay, no_address_lookup, meet_bind](const std::string& subnet,
                                                                     std::uint64_t step) {
    return base::spawn_task(
        ex, publish_meet(relay, subnet, step, net::endpoint_addr(endpoint), meet_bind, no_address_lookup),
        "meet publisher");
  };
  co_await meet_publisher_loop_with(std::move(deps));
}

void spawn_meet_publisher(const base::Executor& ex, quic::Endpoint endpoint, net::RelayChoice relay,
                          bool no_address_lookup, net::BindMode bind) {
  base::spawn_detached(
      ex, meet_publisher_loop(ex, std::move(endpoint), std::move(relay), no_address_lookup, bind),
      "meet publisher loop");
}

}  // namespace orv::net::pairing
