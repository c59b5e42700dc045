/*
 * Announces an endpoint's addresses, answers queries for its id and runs lookups for other ids,
 * all as packets through send_. Incoming packets enter at on_packet: a query may lead to answer,
 * while a response fills the cache and goes to the active lookups of that id. Each lookup drives
 * itself by its own timer through ask until finish, cancel or stop takes it out of lookups_. Timer
 * handlers hold the agent weakly, so a pending wait doesn't keep it alive.
 */
#include "quic/mdns_agent.hpp"

#include <algorithm>
#include <asio/post.hpp>

#include "platform/env.hpp"

namespace orv::quic::detail::mdns {

namespace {

// Lookups in flight at once; more end at once with nothing found.
constexpr std::size_t MAX_LOOKUPS = 64;
constexpr std::chrono::milliseconds MAX_ASK_GAP{2000};

}  // namespace

bool lookup_wanted(const EndpointConfig& config, const std::vector<IpAddr>& bound) {
  if (config.no_address_lookup) return false;
  if (auto env = platform::env_raw("ORV_QUIC_MDNS"); env && *env == "off") return false;
  return std::any_of(bound.begin(), bound.end(), [](const IpAddr& b) { return !b.address().is_loopback(); });
}

Agent::Agent(Strand strand, EndpointId own, OwnAddrs own_addrs, Send send)
    : strand_(strand),
      own_(own),
      own_addrs_(std::move(own_addrs)),
      send_(std::move(send)),
      announce_timer_(strand),
      answer_timer_(strand) {}

std::vector<IpAddr> Agent::advertised() const {
  std::vector<IpAddr> out;
  // Asked anew for each record, so a change in the endpoint's addresses shows in the next packet.
  for (const auto& a : own_addrs_())
    if (advertisable(a) && out.size() < MAX_RECORD_ADDRS) out.push_back(a);
  return out;
}

void Agent::send_record(std::uint32_t ttl) {
  auto addrs = advertised();
  if (addrs.empty()) return;  // nothing a peer could reach: nothing to say
  send_(encode_response(Record{own_, ttl, std::move(addrs)}));
}

void Agent::start() {
  send_record(static_cast<std::uint32_t>(OWN_TTL.count()));
  announce_timer_.expires_after(std::chrono::seconds(1));
  announce_timer_.async_wait([weak = weak_from_this()](asio::error_code ec) {
    auto self = weak.lock();
    // stopped_ is tested besides ec because a wait that had already expired when stop cancelled it
    // still arrives without an error.
    if (ec || !self || self->stopped_) return;
    self->send_record(static_cast<std::uint32_t>(OWN_TTL.count()));
  });
}

// Sends at most one answer per ANSWER_GAP. With an answer at 0 ms, a question at 50 ms sets the
// timer for 200 ms, and one at 120 ms finds answer_pending_ set and is served by that same answer.
void Agent::answer() {
  if (answer_pending_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_answer_ >= ANSWER_GAP) {
    last_answer_ = now;
    send_record(static_cast<std::uint32_t>(OWN_TTL.count()));
    return;
  }
  // Answers are multicast: one a little later serves every question asked meanwhile.
  answer_pending_ = true;
  answer_timer_.expires_at(last_answer_ + ANSWER_GAP);
  answer_timer_.async_wait([weak = weak_from_this()](asio::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->answer_pending_ = false;
    if (ec || self->stopped_) return;
    self->last_answer_ = std::chrono::steady_clock::now();
    self->send_record(static_cast<std::uint32_t>(OWN_TTL.count()));
  });
}

void Agent::on_packet(base::ByteView packet) {
  if (stopped_) return;
  auto message = parse(packet);
  if (!message) return;
  if (!message->response) {
    if (std::find(message->questions.begin(), message->questions.end(), own_) != message->questions.end())
      answer();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  for (const auto& record : message->records) {
    // Our own record, which multicast can bring back to us, is neither cached nor reported.
    if (record.id == own_) continue;
    cache_.put(record.id, record.addrs, std::chrono::seconds(record.ttl), now);
    // A ttl of 0 withdraws the record: the cache is told, but a lookup must not be handed these
    // addresses.
    if (record.ttl == 0) continue;
    // A lookup may end (and its dial go) inside report: walk a copy.
    auto lookups = lookups_;
    for (auto& l : lookups)
      if (l->active && l->id == record.id) report(*l, record.addrs);
  }
}

// Passes on only what this lookup hasn't had yet: with A reported, a record of A and B gives found
// just B. Once MAX_ADDRS addresses are reported, further ones are dropped, which bounds what a
// flood of answers can cause.
void Agent::report(Lookup& lookup, const std::vector<IpAddr>& addrs) {
  std::vector<IpAddr> fresh;
  for (const auto& a : addrs)
    if (std::find(lookup.reported.begin(), lookup.reported.end(), a) == lookup.reported.end() &&
        lookup.reported.size() < AnswerCache::MAX_ADDRS) {
      lookup.reported.push_back(a);
      fresh.push_back(a);
    }
  if (!fresh.empty() && lookup.found) lookup.found(fresh);
}

std::shared_ptr<Lookup> Agent::lookup(const EndpointId& id, std::chrono::milliseconds wait,
                                      std::function<void(const std::vector<IpAddr>&)> found,
                                      std::function<void()> ended) {
  auto l = std::make_shared<Lookup>();
  l->id = id;
  l->found = std::move(found);
  l->ended = std::move(ended);
  l->until = std::chrono::steady_clock::now() + wait;
  l->timer = std::make_unique<asio::steady_timer>(strand_);
  if (stopped_ || lookups_.size() >= MAX_LOOKUPS) {
    l->active = false;
    // Posted, so the caller holds the returned lookup before ended runs.
    asio::post(strand_, [l] {
      if (l->ended) l->ended();
    });
    return l;
  }
  lookups_.push_back(l);
  auto known = cache_.get(id, std::chrono::steady_clock::now());
  if (!known.empty())
    asio::post(strand_, [weak = weak_from_this(), l, known] {
      // The lookup may have been cancelled between the post and this call.
      if (auto self = weak.lock(); self && l->active) self->report(*l, known);
    });
  ask(l);
  return l;
}

// Sends one query and sets the timer for the next, cut off at the deadline. With a wait of 1000 ms
// it asks at 0, 250 and 750 ms; the next gap would reach 1750 ms, so the timer fires at 1000 ms
// and the lookup finishes.
void Agent::ask(const std::shared_ptr<Lookup>& l) {
  if (!l->active) return;
  const auto now = std::chrono::steady_clock::now();
  if (now >= l->until) return finish(l);
  std::vector<EndpointId> ids{l->id};
  send_(encode_query(ids));
  // Asked again at growing gaps (250 ms, 500 ms, 1 s, 2 s, ...) until the wait is over.
  auto at = std::min(now + l->next_gap, l->until);
  l->next_gap = std::min(l->next_gap * 2, MAX_ASK_GAP);
  l->timer->expires_at(at);
  l->timer->async_wait([weak = weak_from_this(), l](asio::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || !l->active) return;
    self->ask(l);
  });
}

void Agent::finish(const std::shared_ptr<Lookup>& l) {
  if (!l->active) return;
  // Before ended is called, so that a callback starting another lookup finds this one's slot free.
  cancel(l);
  if (l->ended) std::exchange(l->ended, nullptr)();
}

// Leaves ended uncalled; finish relies on that to call it itself afterwards.
void Agent::cancel(const std::shared_ptr<Lookup>& l) {
  l->active = false;
  l->timer->cancel();
  l->found = nullptr;
  std::erase(lookups_, l);
}

void Agent::stop() {
  if (stopped_) return;
  // Goes out first, while the record's addresses can still be given: ttl 0 tells peers to forget
  // them.
  send_record(0);
  stopped_ = true;
  announce_timer_.cancel();
  answer_timer_.cancel();
  // Moved out because an ended callback may call cancel or lookup, which would otherwise change
  // the list being walked; with stopped_ already set, a new lookup ends at once with nothing
  // found.
  auto all = std::move(lookups_);
  lookups_.clear();
  for (auto& l : all) {
    l->active = false;
    l->timer->cancel();
    l->found = nullptr;
    if (l->ended) std::exchange(l->ended, nullptr)();
  }
}

}  // namespace orv::quic::detail::mdns
