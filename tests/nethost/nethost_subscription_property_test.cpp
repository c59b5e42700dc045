// Random cases of streams, subscribers and readers against a plain model of what each brain
// may be sent. The host's own rings, budget, pumps (pump_from) and connection writers run as
// in a host; only the peers are fakes: each stream's source holds what its peer sent within a
// receive window, as QUIC would, and a brain is the far end of a socket pair that the case
// reads at its own pace. After every step: what the rings hold is within the budget, and each
// brain's frames of a stream are consecutive from where its subscription began, a reply sent
// after a subscription follows the subscription's replay, and an end says cut or whole truly.

#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "ipc/conn_writer.hpp"
#include "ipc/frame.hpp"
#include "nethost/nethost_pump.hpp"
#include "nethost/nethost_ring.hpp"
#include "nethost/nethost_shared.hpp"
#include "platform/local_socket.hpp"
#include "support/eventually.hpp"
#include "support/property_check.hpp"
#include "support/socket_pair.hpp"

namespace orv::nethost::subscription_property {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;
// What a peer may have sent that its stream's reader has not taken.
constexpr std::size_t WINDOW = 256 * KIB;

// A peer's stream as the receiving side's transport holds it.
class FakeSource {
 public:
  explicit FakeSource(base::Executor ex) : ex_(std::move(ex)) {}

  // Takes what fits in the window of `bytes` more; false once the window is full (flow control
  // holds the sender), or the stream ended.
  bool offer(base::Bytes bytes) {
    std::lock_guard lock(mu_);
    if (ended_ || buffered_ + bytes.size() > WINDOW) return false;
    buffered_ += bytes.size();
    queue_.push_back(std::move(bytes));
    return true;
  }
  void end(bool cut) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    cut_ = cut;
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  ChunkSource source() {
    return [this](std::size_t bytes, std::size_t frames) { return read(bytes, frames); };
  }

 private:
  asio::awaitable<ChunkRead> read(std::size_t bytes, std::size_t frames) {
    for (;;) {
      std::shared_ptr<asio::steady_timer> timer;
      {
        std::lock_guard lock(mu_);
        if (!queue_.empty()) {
          std::vector<base::Bytes> out;
          std::size_t taken = 0;
          while (!queue_.empty() && out.size() < frames && taken < bytes) {
            base::Bytes& front = queue_.front();
            const std::size_t n = std::min(front.size(), bytes - taken);
            if (n == front.size()) {
              out.push_back(std::move(front));
              queue_.pop_front();
            } else {
              out.emplace_back(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
              front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
            }
            taken += n;
          }
          buffered_ -= taken;
          co_return std::optional<std::vector<base::Bytes>>(std::move(out));
        }
        if (ended_ && !cut_) co_return std::optional<std::vector<base::Bytes>>();
        if (ended_) co_return base::other_error("closed by peer: 0");
        // Looked at again shortly: a timer nobody else touches, so no wake-up can race its wait.
        timer = std::make_shared<asio::steady_timer>(ex_, 2ms);
      }
      (void)co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  base::Executor ex_;
  std::mutex mu_;
  std::deque<base::Bytes> queue_;
  std::size_t buffered_ = 0;
  bool ended_ = false;
  bool cut_ = false;
};

// One subscription as the model knows it: where its cursor began, its replay boundary (the
// ring's head when it was made), and the reply sent right after it.
struct Episode {
  std::uint64_t start = 0;
  std::uint64_t boundary = 0;
  bool standing = true;
  // Where the brain's frames of the stream stood when the reply arrived; none before.
  std::optional<std::uint64_t> reply_at;
  bool eof = false;
};

// What one brain was sent of one stream.
struct View {
  std::vector<Episode> episodes;
  std::optional<std::size_t> current;
  std::uint64_t next = 0;
  bool cut_told = false;
};

struct Brain {
  platform::Fd far;
  ipc::ConnWriterHandle writer;
  std::vector<std::uint8_t> buffer;
  std::map<std::uint64_t, View> views;
  // The reply sent after each subscription: its stream and episode.
  std::vector<std::pair<std::uint64_t, std::size_t>> replies;
  // The feed of the brain's latest subscription to each stream.
  std::map<std::uint64_t, ipc::FeedId> feeds;
  bool fenced = false;
};

// The steps of a case.
struct Step {
  enum Kind : std::uint8_t { Send, End, Subscribe, Unsubscribe, Read, Pause } kind = Pause;
  std::size_t stream = 0;
  std::size_t brain = 0;
  std::size_t count = 0;  // chunks to send, or bytes to read
  std::size_t size = 0;   // chunk size
  int from = 0;           // 0: seq 0, 1: the brain's cursor, 2: past the end
  bool cut = false;
};

void showValue(const Step& s, std::ostream& os) {
  static const char* const names[] = {"Send", "End", "Subscribe", "Unsubscribe", "Read", "Pause"};
  os << names[s.kind] << "{stream " << s.stream << ", brain " << s.brain << ", count " << s.count << ", size "
     << s.size << ", from " << s.from << ", cut " << s.cut << "}";
}

struct Case {
  std::size_t streams = 1;
  std::size_t brains = 1;
  std::uint64_t budget = 4 * MIB;
  std::uint64_t capacity = NET_RING_CAPACITY;
  std::vector<Step> steps;
};

void showValue(const Case& c, std::ostream& os) {
  os << "streams " << c.streams << ", brains " << c.brains << ", budget " << c.budget << ", capacity "
     << c.capacity << ", " << c.steps.size() << " steps:\n";
  for (const auto& s : c.steps) {
    showValue(s, os);
    os << "\n";
  }
}

rc::Gen<Step> step_gen(std::size_t streams, std::size_t brains) {
  using namespace rc;
  const auto stream = gen::inRange<std::size_t>(0, streams);
  const auto brain = gen::inRange<std::size_t>(0, brains);
  return gen::oneOf(
      gen::build<Step>(gen::set(&Step::kind, gen::just(Step::Send)), gen::set(&Step::stream, stream),
                       gen::set(&Step::count, gen::inRange<std::size_t>(1, 64)),
                       gen::set(&Step::size, gen::element<std::size_t>(100, 4 * KIB, 16 * KIB, 64 * KIB))),
      gen::build<Step>(gen::set(&Step::kind, gen::just(Step::Send)), gen::set(&Step::stream, stream),
                       gen::set(&Step::count, gen::inRange<std::size_t>(1, 64)),
                       gen::set(&Step::size, gen::element<std::size_t>(4 * KIB, 64 * KIB))),
      gen::build<Step>(gen::set(&Step::kind, gen::just(Step::End)), gen::set(&Step::stream, stream),
                       gen::set(&Step::cut, gen::arbitrary<bool>())),
      gen::build<Step>(gen::set(&Step::kind, gen::just(Step::Subscribe)), gen::set(&Step::stream, stream),
                       gen::set(&Step::brain, brain), gen::set(&Step::from, gen::inRange(0, 3))),
      gen::build<Step>(gen::set(&Step::kind, gen::just(Step::Unsubscribe)), gen::set(&Step::stream, stream),
                       gen::set(&Step::brain, brain)),
      gen::build<Step>(gen::set(&Step::kind, gen::just(Step::Read)), gen::set(&Step::brain, brain),
                       gen::set(&Step::count, gen::element<std::size_t>(0, 1 * KIB, 16 * KIB, 256 * KIB))),
      gen::build<Step>(gen::set(&Step::kind, gen::just(Step::Read)), gen::set(&Step::brain, brain),
                       gen::set(&Step::count, gen::element<std::size_t>(64 * KIB, 1 * MIB))),
      gen::build<Step>(gen::set(&Step::kind, gen::just(Step::Pause)),
                       gen::set(&Step::count, gen::inRange<std::size_t>(0, 20))));
}

rc::Gen<Case> case_gen() {
  using namespace rc;
  return gen::mapcat(
      gen::tuple(gen::oneOf(gen::inRange<std::size_t>(1, 9), gen::inRange<std::size_t>(1, 201)),
                 gen::inRange<std::size_t>(1, 5),
                 gen::element<std::uint64_t>(std::uint64_t{4 * MIB}, std::uint64_t{16 * MIB},
                                             std::uint64_t{DEFAULT_RETAINED_BYTES}),
                 gen::element<std::uint64_t>(std::uint64_t{NET_RING_CAPACITY}, std::uint64_t{32})),
      [](const std::tuple<std::size_t, std::size_t, std::uint64_t, std::uint64_t>& shape) {
        const auto [streams, brains, budget, capacity] = shape;
        return gen::map(gen::container<std::vector<Step>>(step_gen(streams, brains)),
                        [=](std::vector<Step> steps) {
                          if (steps.size() > 60) steps.resize(60);
                          return Case{streams, brains, budget, capacity, std::move(steps)};
                        });
      });
}

// A host's stream tables with fake peers and brains, driven one step at a time.
class Harness {
 public:
  explicit Harness(const Case& c) : case_(c) {
    auto runtime = base::Runtime::start("orv-prop", 2);
    RC_ASSERT(runtime.ok());
    runtime_ = std::move(*runtime);
    shared_ = std::make_shared<NetShared>(runtime_->executor());
    shared_->retained = std::make_shared<RetainedBytes>(c.budget);
    for (std::size_t s = 0; s < c.streams; ++s) {
      sources_.push_back(std::make_unique<FakeSource>(runtime_->executor()));
      auto cell = std::make_shared<RingCell>(s + 1, c.capacity, shared_->retained);
      cells_.push_back(cell);
      auto record =
          std::make_shared<StreamRecord>(shared_->ex, "peer", cell, 1, SendHalf{base::PipeWriter{}}, false);
      shared_->streams.with([&](NetShared::StreamTable& table) { table.emplace(s + 1, record); });
      records_.push_back(record);
      spawn_host_task(
          shared_,
          [](ChunkSource source, PumpTarget target) -> asio::awaitable<void> {
            co_await pump_from(std::move(source), target);
          }(sources_.back()->source(), PumpTarget{shared_, cell, "peer", record, std::nullopt}),
          "fake stream pump");
      cut_.push_back(false);
      sent_.push_back(0);
    }
    for (std::size_t b = 0; b < c.brains; ++b) {
      auto [near, far] = testsupport::socket_pair();
      auto brain = std::make_unique<Brain>();
      brain->far = std::move(far);
      brain->writer = ipc::make_conn_writer(platform::LocalStream(std::move(near)));
      brains_.push_back(std::move(brain));
    }
  }

  ~Harness() {
    shared_->closing.store(true);
    for (auto& source : sources_) source->end(true);
    for (auto& cell : cells_) cell->ring.with([](StreamRing& ring) { ring.tell_progress(); });
    shared_->retained->wake_all();
    (void)testsupport::eventually([&] { return shared_->live_tasks.load() == 0; });
    brains_.clear();
    runtime_->shutdown();
  }

  void run(const Step& step) {
    switch (step.kind) {
      case Step::Send:
        for (std::size_t i = 0; i < step.count; ++i) {
          base::Bytes chunk(step.size, static_cast<std::uint8_t>(sent_[step.stream]++));
          if (!sources_[step.stream]->offer(std::move(chunk))) break;
        }
        break;
      case Step::End:
        if (!sources_[step.stream]->ended()) cut_[step.stream] = step.cut;
        sources_[step.stream]->end(step.cut);
        break;
      case Step::Subscribe:
        subscribe(step.brain, step.stream, step.from);
        break;
      case Step::Unsubscribe:
        unsubscribe(step.brain, step.stream);
        break;
      case Step::Read:
        read(*brains_[step.brain], step.count);
        break;
      case Step::Pause:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.count));
        break;
    }
    check_memory();
  }

  // Ends every stream whole that is still open and reads every brain until each standing
  // subscription got its end; then each must have been sent everything from where it began.
  void finish() {
    for (auto& source : sources_) source->end(false);
    const bool all = testsupport::eventually([&] {
      for (auto& brain : brains_) read(*brain, 1 * MIB);
      check_memory();
      for (auto& brain : brains_)
        for (auto& [stream, view] : brain->views)
          for (const auto& episode : view.episodes)
            if (episode.standing && !episode.eof) return false;
      return true;
    });
    RC_ASSERT(all);
    for (auto& brain : brains_)
      for (auto& [stream, view] : brain->views)
        for (const auto& episode : view.episodes) {
          if (!episode.standing) continue;
          // The reply came once the replay was through.
          RC_ASSERT(episode.reply_at.has_value());
          RC_ASSERT(*episode.reply_at >= episode.boundary);
        }
  }

 private:
  // Before a brain subscribes again to a stream, its earlier subscription's frames are all
  // taken: its feed is taken back (what it gave is queued), and the brain reads up to a frame
  // sent after that. So each frame the brain reads belongs to one subscription.
  void settle(Brain& brain, std::uint64_t stream) {
    const auto it = brain.feeds.find(stream);
    if (it == brain.feeds.end()) return;
    brain.writer->remove_feed(it->second);
    auto fence = ipc::encode_envelope_frame(ipc::make_envelope("fence", base::Json::object()));
    RC_ASSERT(fence.ok());
    RC_ASSERT(brain.writer->send_frame(std::move(*fence)));
    brain.fenced = false;
    RC_ASSERT(testsupport::eventually([&] {
      read(brain, 1 * MIB);
      return brain.fenced;
    }));
  }

  void subscribe(std::size_t b, std::size_t s, int from_kind) {
    Brain& brain = *brains_[b];
    settle(brain, s + 1);
    View& view = brain.views[s + 1];
    auto& cell = cells_[s];
    std::uint64_t subscription = 0;
    Episode episode;
    cell->ring.with([&](StreamRing& ring) {
      const std::uint64_t from = from_kind == 0 ? 0 : from_kind == 1 ? view.next : ring.next_seq() + 5;
      subscription = ring.subscribe(brain.writer, from);
      episode.start = *ring.cursor();
      episode.boundary = ring.next_seq();
      const std::uint64_t oldest = ring.entries().empty() ? ring.next_seq() : ring.entries().front().seq;
      RC_ASSERT(episode.start == std::clamp(from, oldest, ring.next_seq()));
    });
    // The one subscriber of the stream before is let go.
    for (auto& other : brains_) {
      auto it = other->views.find(s + 1);
      if (it == other->views.end()) continue;
      for (auto& e : it->second.episodes) e.standing = false;
    }
    view.episodes.push_back(episode);
    // Every frame of the earlier subscriptions was read (settle): what comes is this one's.
    view.current = view.episodes.size() - 1;
    view.next = episode.start;
    view.cut_told = false;
    const auto feed = brain.writer->add_ordered_feed(stream_feed(ring_of(cell), subscription));
    RC_ASSERT(feed.has_value());
    brain.feeds[s + 1] = *feed;
    brain.replies.emplace_back(s + 1, view.episodes.size() - 1);
    auto reply = ipc::encode_envelope_frame(
        ipc::make_envelope("reply", base::Json{{"reply", brain.replies.size() - 1}}));
    RC_ASSERT(reply.ok());
    RC_ASSERT(brain.writer->send_frame(std::move(*reply)));
  }

  void unsubscribe(std::size_t b, std::size_t s) {
    Brain& brain = *brains_[b];
    cells_[s]->ring.with([&](StreamRing& ring) { ring.unsubscribe(brain.writer); });
    auto it = brain.views.find(s + 1);
    if (it == brain.views.end()) return;
    for (auto& e : it->second.episodes) e.standing = false;
  }

  void check_memory() {
    // What the rings hold stays within the budget; what the peers hold unread within their
    // windows (the fake's own bound).
    RC_ASSERT(shared_->retained->held() <= case_.budget);
  }

  void read(Brain& brain, std::size_t n) {
    std::vector<std::uint8_t> piece(64 * KIB);
    while (n > 0) {
      const ssize_t got = ::recv(brain.far.get(), piece.data(), std::min(n, piece.size()), MSG_DONTWAIT);
      if (got <= 0) break;
      brain.buffer.insert(brain.buffer.end(), piece.begin(), piece.begin() + got);
      n -= static_cast<std::size_t>(got);
    }
    std::size_t at = 0;
    while (brain.buffer.size() - at >= 4) {
      const std::uint8_t* p = brain.buffer.data() + at;
      const std::size_t len =
          (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
      if (brain.buffer.size() - at < 4 + len) break;
      take(brain, Json::parse(p + 4, p + 4 + len));
      at += 4 + len;
    }
    brain.buffer.erase(brain.buffer.begin(), brain.buffer.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // Moves the view on to the first later subscription that began at `seq`, if any: the frames
  // of the earlier ones ended there, as a subscription that was let go may.
  static bool switch_to(View& view, std::uint64_t seq) {
    const std::size_t first = view.current ? *view.current + 1 : 0;
    for (std::size_t k = first; k < view.episodes.size(); ++k)
      if (view.episodes[k].start == seq) {
        view.current = k;
        view.next = seq;
        view.cut_told = false;
        return true;
      }
    return false;
  }

  void take(Brain& brain, const Json& frame) {
    const std::string kind = frame["kind"];
    const Json& payload = frame["payload"];
    if (kind == "fence") {
      brain.fenced = true;
      return;
    }
    if (kind == "reply") {
      const auto [stream, index] = brain.replies.at(payload["reply"].get<std::size_t>());
      View& view = brain.views[stream];
      Episode& episode = view.episodes[index];
      // Where the episode's frames stand: its start while none of its frames came, unless the
      // frames of the one before run on into it.
      if (!view.current)
        episode.reply_at = episode.start;
      else if (*view.current == index)
        episode.reply_at = view.next;
      else if (*view.current > index)
        episode.reply_at = UINT64_MAX;
      else
        episode.reply_at = std::max(view.next, episode.start);
      return;
    }
    const std::uint64_t stream = payload["stream_id"];
    View& view = brain.views[stream];
    const bool at_next = view.current && !view.episodes[*view.current].eof;
    if (kind == "net-stream-data") {
      const std::uint64_t seq = payload["seq"];
      if (!(at_next && seq == view.next)) RC_ASSERT(switch_to(view, seq));
      RC_ASSERT(!view.cut_told);
      ++view.next;
      return;
    }
    const std::uint64_t next_seq = payload["next_seq"];
    if (!(at_next && next_seq == view.next)) RC_ASSERT(switch_to(view, next_seq));
    if (kind == "net-stream-cut") {
      RC_ASSERT(cut_[stream - 1]);
      RC_ASSERT(!view.cut_told);
      view.cut_told = true;
      return;
    }
    RC_ASSERT(kind == "net-stream-eof");
    // The end says truly whether the stream was cut.
    RC_ASSERT(view.cut_told == cut_[stream - 1]);
    view.episodes[*view.current].eof = true;
  }

  Case case_;
  std::unique_ptr<base::Runtime> runtime_;
  std::shared_ptr<NetShared> shared_;
  std::vector<std::unique_ptr<FakeSource>> sources_;
  std::vector<std::shared_ptr<RingCell>> cells_;
  std::vector<std::shared_ptr<StreamRecord>> records_;
  std::vector<std::unique_ptr<Brain>> brains_;
  std::vector<bool> cut_;
  std::vector<std::size_t> sent_;
};

TEST(SubscriptionProperty, EveryBrainGetsWhatItIsOwedWithinTheBudget) {
  rc::detail::TestParams params = rc::detail::configuration().testParams;
  // Few cases in the tests, each a running host; RC_PARAMS asks for more in a longer run.
  if (!std::getenv("RC_PARAMS")) params.maxSuccess = 40;
  testsupport::check_property("SubscriptionProperty/EveryBrainGetsWhatItIsOwedWithinTheBudget",
                              "every brain gets what it is owed within the budget", params, [] {
                                const Case c = *case_gen();
                                Harness harness(c);
                                for (const auto& step : c.steps) harness.run(step);
                                harness.finish();
                              });
}

}  // namespace
}  // namespace orv::nethost::subscription_property
