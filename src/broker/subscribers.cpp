#include "broker/subscribers.hpp"

#include <string>
#include <utility>

#include "base/diag.hpp"
#include "broker/broker.hpp"
#include "broker/dispatch.hpp"
#include "broker/session.hpp"
#include "broker/session_lock.hpp"
#include "broker/subscriber_feeds.hpp"
#include "ipc/msg.hpp"

namespace orv::broker {

namespace {

using Clock = std::chrono::steady_clock;

// Hands a subscriber's feed to its writer. A broken writer drops it, and with it the queue's
// receiving half: the session's next offer then finds the queue closed and lets the subscriber
// go.
void start_feed(const ipc::ConnWriterHandle& writer, ipc::ConnWriter::Feed feed) {
  (void)writer->add_feed(std::move(feed));
}

// Tells a subscriber's writer that its queue was given something or closed.
void wake(const ipc::ConnWriterHandle& writer) {
  if (writer) writer->wake_feeds();
}

// Removes the given viewers as evicted: each feed writes what it still holds, then
// "viewer_evicted".
void evict_viewers(Session& session, const std::vector<std::uint64_t>& ids) REQUIRES(session.capability()) {
  if (ids.empty()) return;
  for (auto id : ids) {
    auto it = session.viewers.find(id);
    if (it == session.viewers.end()) continue;
    it->second.evicted->store(true, std::memory_order_release);
    const ipc::ConnWriterHandle writer = it->second.writer;
    session.viewers.erase(it);  // closes its queue
    wake(writer);
  }
  publish_viewer_count(session);
}

// Offers one frame to every viewer, evicting those that refuse it.
void offer_to_viewers(Session& session, const ipc::SharedFrame& frame) REQUIRES(session.capability()) {
  std::vector<std::uint64_t> refused;
  for (auto& [id, viewer] : session.viewers) {
    if (viewer.queue.offer(frame) == base::OfferResult::Accepted)
      wake(viewer.writer);
    else
      refused.push_back(id);
  }
  evict_viewers(session, refused);
}

// The ring entries from `from_seq` on, as references.
RingReplay ring_from(const Session& session, std::uint64_t from_seq) REQUIRES(session.capability()) {
  RingReplay replay;
  for (const auto& entry : *session.ring)
    if (entry.first >= from_seq) replay.push_back(entry);
  return replay;
}

}  // namespace

RoleChoice choose_subscribe_role(Session& session, const ipc::ConnWriterHandle& writer,
                                 std::uint64_t from_seq, SubscribeIntent intent,
                                 const std::optional<std::string>& by) {
  if (intent == SubscribeIntent::Viewer) {
    if (session.viewers.size() >= VIEWER_CAP) return {SubscribeRole::BusyControlled, "viewer cap reached"};
    attach_viewer(session, writer, from_seq);
    publish_viewer_count(session);
    return {SubscribeRole::Viewer, std::nullopt};
  }
  if (!session.controller) {
    attach_subscriber(session, writer, by, from_seq);
    return {SubscribeRole::Controller, std::nullopt};
  }
  if (session.controller->by == by) {
    attach_subscriber(session, writer, by, from_seq);
    return {SubscribeRole::Controller, std::nullopt};
  }
  if (!by) {
    attach_viewer(session, writer, from_seq);
    publish_viewer_count(session);
    return {SubscribeRole::Viewer, std::nullopt};
  }
  if (!session.controller->by) {
    attach_subscriber(session, writer, by, from_seq);
    return {SubscribeRole::Controller, std::nullopt};
  }
  if (intent == SubscribeIntent::Take) {
    (void)session.controller->queue.offer(ControllerPlain{ipc::displaced_envelope(session.session_id, *by)});
    wake(session.controller->writer);
    attach_subscriber(session, writer, by, from_seq);
    return {SubscribeRole::TookControl, std::nullopt};
  }
  return {SubscribeRole::BusyControlled, session.controller->by};
}

void attach_subscriber(Session& session, const ipc::ConnWriterHandle& writer,
                       const std::optional<std::string>& by, std::uint64_t from_seq) {
  drop_controller_slot(session);
  std::uint64_t generation = session.controller_generation->fetch_add(1, std::memory_order_acq_rel) + 1;
  auto [sender, receiver] = base::make_bounded_queue<ControllerMsg>(CONTROLLER_QUEUE_CAPACITY);
  auto feed = controller_feed(ControllerFeed{.session_id = session.session_id,
                                             .replay = ring_from(session, from_seq),
                                             .replayed = 0,
                                             .ring = session.ring,
                                             .queue = std::move(receiver),
                                             .next = std::nullopt,
                                             .resume_seq = session.resume_seq,
                                             .generation = session.controller_generation,
                                             .mine = generation});
  start_feed(writer, std::move(feed));
  session.controller = ControllerSlot{std::move(sender), by, Clock::now(), writer};
  set_driven_by(session);
}

void attach_viewer(Session& session, const ipc::ConnWriterHandle& writer, std::uint64_t from_seq) {
  std::uint64_t id = session.next_viewer_id++;
  // "size" always encodes; the replay's frames are built by the feed, off the session's lock.
  auto size_frame = encode_envelope_frame(ipc::size_envelope(session.session_id, session.rows, session.cols));
  auto [sender, receiver] = base::make_bounded_queue<ipc::SharedFrame>(VIEWER_QUEUE_CAPACITY);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  auto feed = viewer_feed(ViewerFeed{.session_id = session.session_id,
                                     .size_frame = std::move(size_frame).value_or(base::Bytes{}),
                                     .started = false,
                                     .replay = ring_from(session, from_seq),
                                     .replayed = 0,
                                     .queue = std::move(receiver),
                                     .next = std::nullopt,
                                     .evicted = evicted});
  start_feed(writer, std::move(feed));
  session.viewers.emplace(id, ViewerSlot{std::move(sender), writer, std::move(evicted)});
}

std::optional<std::uint64_t> push_output(Session& session, base::ByteView bytes) {
  return push_output(session, ipc::make_output_chunk(bytes));
}

std::optional<std::uint64_t> push_output(Session& session, ipc::OutputChunk chunk) {
  std::uint64_t seq = session.next_seq++;
  // One copy of the bytes, kept by the ring and referred to by every queue.
  session.ring->emplace_back(seq, chunk);
  while (session.ring->size() > session.ring_capacity) session.ring->pop_front();
  ipc::SharedFrame frame;
  if (!session.viewers.empty()) {
    frame = std::make_shared<const ipc::QueuedFrame>(session.session_id, seq, chunk);
    offer_to_viewers(session, frame);
  }

  auto now = Clock::now();
  std::uint64_t generation = session.controller_generation->load(std::memory_order_acquire);
  if (!session.controller) return std::nullopt;
  switch (session.controller->queue.offer(
      ControllerOutput{.seq = seq, .queued = chunk, .taken = nullptr, .shared = frame})) {
    case base::OfferResult::Accepted:
      session.controller->last_ok = now;
      wake(session.controller->writer);
      return std::nullopt;
    case base::OfferResult::Closed:
      return generation;
    case base::OfferResult::Full: {
      // A clock that went backwards counts as no time.
      auto waited =
          now > session.controller->last_ok ? now - session.controller->last_ok : Clock::duration::zero();
      if (waited >= CONTROLLER_STALL) return generation;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void drop_controller_if_current(Session& session, std::uint64_t generation) {
  if (session.controller_generation->load(std::memory_order_acquire) == generation) drop_controller(session);
}

void drop_controller(Session& session) {
  if (!session.controller) return;
  drop_controller_slot(session);
  set_driven_by(session);
}

void drop_controller_slot(Session& session) {
  if (!session.controller) return;
  const ipc::ConnWriterHandle writer = session.controller->writer;
  session.controller.reset();  // closes its queue
  wake(writer);
}

void detach_connection(Session& session, const ipc::ConnWriterHandle& writer) {
  if (session.controller && same_writer(session.controller->writer, writer)) drop_controller(session);
  std::size_t before = session.viewers.size();
  std::erase_if(session.viewers, [&](const auto& item) { return same_writer(item.second.writer, writer); });
  if (session.viewers.size() == before) return;
  wake(writer);
  publish_viewer_count(session);
}

void set_size(Session& session, std::uint16_t rows, std::uint16_t cols) {
  session.rows = rows;
  session.cols = cols;
  if (session.viewers.empty()) return;
  auto encoded = encode_envelope_frame(ipc::size_envelope(session.session_id, rows, cols));
  if (!encoded.ok()) return;
  offer_to_viewers(session, std::make_shared<const ipc::QueuedFrame>(std::move(encoded).value()));
}

std::vector<ipc::ConnWriterHandle> subscriber_writers(const Session& session) {
  std::vector<ipc::ConnWriterHandle> writers;
  if (session.controller) writers.push_back(session.controller->writer);
  for (const auto& [id, viewer] : session.viewers) writers.push_back(viewer.writer);
  return writers;
}

bool is_controller(const Session& session, const ipc::ConnWriterHandle& writer) {
  return session.controller && same_writer(session.controller->writer, writer);
}

std::optional<std::string> controller_by(const Session& session) {
  if (!session.controller) return std::nullopt;
  return session.controller->by;
}

std::vector<ipc::ConnWriterHandle> queue_behind_output(Session& session, const ipc::Envelope& event) {
  std::vector<ipc::ConnWriterHandle> refused;
  if (session.controller) {
    if (session.controller->queue.offer(ControllerPlain{event}) == base::OfferResult::Accepted)
      wake(session.controller->writer);
    else
      refused.push_back(session.controller->writer);
  }
  if (session.viewers.empty()) return refused;
  auto encoded = encode_envelope_frame(event);
  ipc::SharedFrame frame =
      encoded.ok() ? std::make_shared<const ipc::QueuedFrame>(std::move(encoded).value()) : nullptr;
  for (auto& [id, viewer] : session.viewers) {
    if (frame && viewer.queue.offer(frame) == base::OfferResult::Accepted)
      wake(viewer.writer);
    else
      refused.push_back(viewer.writer);
  }
  return refused;
}

void publish_viewer_count(Session& session) {
  if (session.endpoint.empty()) return;
  note_viewer_count(session.info, static_cast<std::uint32_t>(session.viewers.size()));
}

void set_driven_by(Session& session) {
  if (session.endpoint.empty()) return;
  note_driven_by(session.info, controller_by(session));
}

void output_sink(const SessionHandle& session, base::ByteView chunk) {
  std::optional<std::uint64_t> stale;
  ipc::OutputChunk copy = ipc::make_output_chunk(chunk);
  {
    SessionLock lock(*session);
    stale = push_output(*session, std::move(copy));
  }
  if (stale) {
    SessionLock lock(*session);
    drop_controller_if_current(*session, *stale);
  }
}

namespace {

SubscribeIntent intent_of(ipc::AttachIntent intent) {
  switch (intent) {
    case ipc::AttachIntent::Viewer:
      return SubscribeIntent::Viewer;
    case ipc::AttachIntent::Take:
      return SubscribeIntent::Take;
    case ipc::AttachIntent::Control:
      break;
  }
  return SubscribeIntent::Control;
}

ipc::SubscribeOutcome outcome_of(const RoleChoice& choice) {
  switch (choice.role) {
    case SubscribeRole::Controller:
      return ipc::SubscribeOutcome::controller();
    case SubscribeRole::Viewer:
      return ipc::SubscribeOutcome::viewer();
    case SubscribeRole::BusyControlled:
      return ipc::SubscribeOutcome::busy_controlled(choice.by.value_or(""));
    case SubscribeRole::TookControl:
      return ipc::SubscribeOutcome::took_control();
  }
  return ipc::SubscribeOutcome::controller();
}

SessionHandle find_session(Broker& broker, std::uint64_t id) {
  return broker.sessions()->with_entries([&](auto& entries) -> SessionHandle {
    auto it = entries.find(id);
    if (it == entries.end()) return nullptr;
    return it->second.session;
  });
}

}  // namespace

HandlerResult handle_subscribe(Broker& broker, const ipc::Envelope& command,
                               const ipc::ConnWriterHandle& writer) {
  ORV_TRY_ASSIGN(auto req, decode_payload<ipc::SubscribeReq>(command, "subscribe"));
  SessionHandle session = find_session(broker, req.session_id);
  if (!session) return handler_fail("no such session " + std::to_string(req.session_id));
  RoleChoice choice;
  {
    SessionLock lock(*session);
    choice = choose_subscribe_role(*session, writer, req.from_seq, intent_of(req.intent), req.by);
  }
  send_envelope(writer, subscribed_envelope(req.session_id, outcome_of(choice)));
  return handler_done(req.session_id);
}

HandlerResult handle_unsubscribe(Broker& broker, const ipc::Envelope& command,
                                 const ipc::ConnWriterHandle& writer) {
  ORV_TRY_ASSIGN(auto req, decode_payload<ipc::UnsubscribeReq>(command, "unsubscribe"));
  SessionHandle session = find_session(broker, req.session_id);
  if (!session) {
    base::diag_line("DBG unsubscribe: no session " + std::to_string(req.session_id));
    return handler_done();
  }
  SessionLock lock(*session);
  detach_connection(*session, writer);
  return handler_done();
}

}  // namespace orv::broker
