/*
 * Runs one outgoing dial over several addresses and reports a single result to its caller. New
 * addresses join a queue, and the front one is started when nothing has its time alone, when the
 * stagger timer fires or when an attempt fails. Success, exhaustion, the deadline and cancellation
 * all lead to finish(), which acts once and closes the losers. The state has no lock, so its
 * callbacks must run on the endpoint's strand, and a race must be owned by a shared_ptr before
 * begin() runs.
 */
#include "quic/dial_race.hpp"

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/steady_timer.hpp>
#include <deque>

#include "quic/endpoint_core.hpp"

namespace orv::quic::detail {

namespace {

// Whole seconds print as seconds, the rest as milliseconds: 10000 gives "10s", 2500 gives
// "2500ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

class DialRace : public std::enable_shared_from_this<DialRace> {
 public:
  DialRace(std::shared_ptr<EndpointCore> ep, DialPlan plan, WaiterPtr<DialResult> caller)
      : ep_(std::move(ep)),
        plan_(std::move(plan)),
        caller_(std::move(caller)),
        stagger_(ep_->strand),
        deadline_(ep_->strand) {}

  void begin() {
    auto self = shared_from_this();
    // The race owns the caller's waiter, so a strong pointer stored in that waiter would form a
    // cycle.
    caller_->on_cancel = [weak = weak_from_this()] {
      if (auto race = weak.lock()) race->finish(aborted_error());
    };
    deadline_.expires_after(plan_.bound);
    // The deadline's wait holds the race until it ends: finish() cancels it.
    deadline_.async_wait([self](asio::error_code ec) {
      if (!ec) self->finish(self->timeout_error());
    });
    if (plan_.lookup && ep_->mdns) {
      // Set before the lookup starts, so that check_exhausted() cannot end the dial while answers
      // may still come.
      lookup_pending_ = true;
      // A bound of 4 s gives the lookup 2 s; from 10 s upwards the 5 s cap applies.
      auto wait = std::min(LOOKUP_WAIT, plan_.bound / 2);
      lookup_ = ep_->mdns->lookup(
          plan_.id, wait,
          [weak = weak_from_this()](const std::vector<IpAddr>& found) {
            if (auto race = weak.lock()) race->add(found);
          },
          [weak = weak_from_this()] {
            auto race = weak.lock();
            if (!race) return;
            race->lookup_pending_ = false;
            race->check_exhausted();
          });
    }
    add(plan_.addrs);
    check_exhausted();
  }

 private:
  base::Error timeout_error() const {
    if (tried_.empty())
      return base::other_error("no address known for endpoint " + id_hex(plan_.id) +
                               " (no answer on the local network within " + duration_text(plan_.bound) + ")");
    return base::other_error("handshake timed out after " + duration_text(plan_.bound));
  }

  // Addresses already tried or queued are dropped, so a lookup that repeats a known address does
  // not dial it twice.
  void add(const std::vector<IpAddr>& addrs) {
    if (done_) return;
    for (const auto& a : addrs)
      if (std::find(tried_.begin(), tried_.end(), a) == tried_.end() &&
          std::find(queue_.begin(), queue_.end(), a) == queue_.end())
        queue_.push_back(a);
    // Nothing under way (or the last attempt had its time alone): the new ones start now.
    if (!stagger_armed_) start_next();
  }

  // Starts at most one handshake. An address that fails to start costs no stagger, as the loop
  // goes straight to the next.
  void start_next() {
    while (!done_ && !queue_.empty()) {
      IpAddr to = queue_.front();
      queue_.pop_front();
      tried_.push_back(to);
      auto started = ep_->start_client(to, plan_.id, plan_.alpn);
      if (!started) {
        last_error_ = started.error().message;
        continue;
      }
      auto c = std::move(started).value();
      live_.push_back(c);
      auto w = std::make_shared<Waiter<base::Status>>();
      w->completion = Completion<base::Status>(
          asio::bind_executor(ep_->strand, [weak = weak_from_this(), c](base::Status st) {
            if (auto race = weak.lock()) race->on_attempt(c, std::move(st));
          }));
      c->handshake_waiters.push_back(std::move(w));
      arm_stagger();
      return;
    }
    check_exhausted();
  }

  void arm_stagger() {
    stagger_armed_ = true;
    stagger_.expires_after(ATTEMPT_STAGGER);
    stagger_.async_wait([weak = weak_from_this()](asio::error_code ec) {
      auto race = weak.lock();
      if (ec || !race) return;
      race->stagger_armed_ = false;
      race->start_next();
    });
  }

  void on_attempt(const std::shared_ptr<ConnCore>& c, base::Status st) {
    if (done_) return;
    if (st.ok()) return finish(c);
    last_error_ = st.error().message;
    std::erase(live_, c);
    // A failed attempt hands its turn on at once.
    stagger_.cancel();
    // The cancelled wait returns before it clears this flag, so it is cleared here; left set, it
    // would keep later add() calls from starting anything.
    stagger_armed_ = false;
    start_next();
  }

  void check_exhausted() {
    if (done_ || !live_.empty() || !queue_.empty() || lookup_pending_) return;
    // With nothing ever tried there is no attempt's error to report, so the message names the
    // endpoint instead.
    if (tried_.empty()) return finish(base::other_error("no address known for endpoint " + id_hex(plan_.id)));
    finish(base::other_error(last_error_.empty() ? timeout_error().message : last_error_));
  }

  void finish(DialResult result) {
    if (done_) return;
    done_ = true;
    auto keep = shared_from_this();
    stagger_.cancel();
    deadline_.cancel();
    if (lookup_ && ep_->mdns) ep_->mdns->cancel(lookup_);
    // Taken before the result is moved into complete() below, which leaves nothing to read from
    // it.
    std::shared_ptr<ConnCore> winner = result ? result.value() : nullptr;
    for (auto& c : live_)
      if (c != winner) c->app_close(0, {}, CloseInfo::Kind::LocallyClosed);
    live_.clear();
    caller_->on_cancel = nullptr;
    // When the caller has already ended, nobody takes the winner, so it is closed too.
    if (!caller_->complete(std::move(result)) && winner)
      winner->app_close(0, {}, CloseInfo::Kind::LocallyClosed);
  }

  std::shared_ptr<EndpointCore> ep_;
  DialPlan plan_;
  WaiterPtr<DialResult> caller_;
  asio::steady_timer stagger_;
  asio::steady_timer deadline_;
  // True while the newest attempt still has its time alone; add() then only queues.
  bool stagger_armed_ = false;
  bool lookup_pending_ = false;
  bool done_ = false;
  std::shared_ptr<mdns::Lookup> lookup_;
  std::deque<IpAddr> queue_;
  std::vector<IpAddr> tried_;
  std::vector<std::shared_ptr<ConnCore>> live_;
  std::string last_error_;
};

}  // namespace

void start_dial(const std::shared_ptr<EndpointCore>& ep, DialPlan plan, WaiterPtr<DialResult> caller) {
  if (caller->finished()) return;
  auto race = std::make_shared<DialRace>(ep, std::move(plan), std::move(caller));
  race->begin();
}

}  // namespace orv::quic::detail
