/*
 * Attaches and detaches a session's controller and viewers and fans the program's output out to
 * them. Output enters at output_sink, gets its seq and its place in the ring in push_output, and
 * is offered to one bounded queue per subscriber, which a feed on that subscriber's connection
 * writer drains. A viewer whose queue refuses a frame is evicted at once; a controller goes only
 * when its queue is closed or has been full for too long. The command handlers and output_sink
 * take the session's lock around these steps, and info.json changes are only noted until it is
 * released.
 */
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

// Tells a subscriber's writer that its queue was given something or closed.
void wake(const ipc::ConnWriterHandle& writer) {
  if (writer) writer->wake_feeds();
}

// Takes a withdrawn subscriber's feed back from its writer: its queue, its replay and the ring's
// chunks it held go now, on this thread, however far behind its brain reads; what the feed
// already gave the writer is still written, ahead of anything sent after this.
void withdraw(const ipc::ConnWriterHandle& writer, const std::optional<ipc::ConnWriter::FeedId>& feed) {
  if (writer && feed) writer->remove_feed(*feed);
}

// Removes the given viewers as evicted: each gets what its writer already holds of its feed,
// then "viewer_evicted", and nothing more.
void evict_viewers(Session& session, const std::vector<std::uint64_t>& ids) REQUIRES(session.capability()) {
  if (ids.empty()) return;
  for (auto id : ids) {
    auto it = session.viewers.find(id);
    if (it == session.viewers.end()) continue;
    // Moved out before the erase, so the writer and feed id are still at hand for the withdrawal
    // and the last message.
    const ViewerSlot slot = std::move(it->second);
    session.viewers.erase(it);
    withdraw(slot.writer, slot.feed);
    send_envelope(slot.writer, ipc::viewer_evicted_envelope(session.session_id));
  }
  publish_viewer_count(session);
}

// Offers one frame to every viewer, evicting those that refuse it.
void offer_to_viewers(Session& session, const ipc::SharedFrame& frame) REQUIRES(session.capability()) {
  // Refusals are collected first, because evicting erases from the map this loop walks.
  std::vector<std::uint64_t> refused;
  for (auto& [id, viewer] : session.viewers) {
    if (viewer.queue.offer(frame) == base::OfferResult::Accepted)
      wake(viewer.writer);
    else
      refused.push_back(id);
  }
  evict_viewers(session, refused);
}

// A new subscriber's replay: from `from_seq` up to what its queue brings.
ReplayCursor replay_from(const Session& session, std::uint64_t from_seq) REQUIRES(session.capability()) {
  // With from_seq 5 and next_seq 9 the feed replays 5 to 8 and the queue brings 9 onwards. The two
  // meet without gap or overlap only if no output is pushed between reading next_seq and
  // attaching, hence the lock. A from_seq at or past next_seq replays nothing.
  return ReplayCursor{.next = from_seq, .end = session.next_seq};
}

}  // namespace

// The order of the tests carries the decision: each branch relies on those above it having
// returned. A role other than busy means the writer is already attached on return, so the caller
// must hold the lock across the whole call.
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
  // The same name means the same owner coming back, for example on a new connection: it replaces
  // the old slot without needing Take, and no "displaced" is sent. Two unnamed subscribers also
  // match here.
  if (session.controller->by == by) {
    attach_subscriber(session, writer, by, from_seq);
    return {SubscribeRole::Controller, std::nullopt};
  }
  if (!by) {
    attach_viewer(session, writer, from_seq);
    publish_viewer_count(session);
    return {SubscribeRole::Viewer, std::nullopt};
  }
  // A named subscriber outranks an unnamed controller, so Control is enough to replace it.
  if (!session.controller->by) {
    attach_subscriber(session, writer, by, from_seq);
    return {SubscribeRole::Controller, std::nullopt};
  }
  if (intent == SubscribeIntent::Take) {
    // The old controller's feed goes first, so "displaced" is the last it hears of the session.
    const ipc::ConnWriterHandle displaced = session.controller->writer;
    drop_controller_slot(session);
    send_envelope(displaced, ipc::displaced_envelope(session.session_id, *by));
    attach_subscriber(session, writer, by, from_seq);
    return {SubscribeRole::TookControl, std::nullopt};
  }
  // Nothing was attached; the controller's name goes back so the caller can say who holds the
  // session.
  return {SubscribeRole::BusyControlled, session.controller->by};
}

// Replaces whatever controller there is. Raising the generation makes an earlier verdict about the
// old controller stale: if push_output returned 4 and a new controller then raised it to 5,
// drop_controller_if_current with 4 leaves the newcomer alone.
void attach_subscriber(Session& session, const ipc::ConnWriterHandle& writer,
                       const std::optional<std::string>& by, std::uint64_t from_seq) {
  drop_controller_slot(session);
  (void)session.controller_generation->fetch_add(1, std::memory_order_acq_rel);
  auto [sender, receiver] = base::make_bounded_queue<ControllerOutput>(CONTROLLER_QUEUE_CAPACITY);
  // A broken writer drops the feed, and with it the queue's receiving half: the session's next
  // offer then finds the queue closed and lets the controller go.
  const auto feed = writer->add_feed(controller_feed(ControllerFeed{.session_id = session.session_id,
                                                                    .replay = replay_from(session, from_seq),
                                                                    .ring = session.ring,
                                                                    .queue = std::move(receiver),
                                                                    .next = std::nullopt,
                                                                    .resume_seq = session.resume_seq,
                                                                    .last_frame = session.last_frame}));
  // last_ok starts at the attach time, so a new controller has the whole CONTROLLER_STALL before a
  // full queue can count against it. The feed id is kept for the later withdrawal.
  session.controller = ControllerSlot{std::move(sender), by, Clock::now(), writer, feed};
  set_driven_by(session);
}

void attach_viewer(Session& session, const ipc::ConnWriterHandle& writer, std::uint64_t from_seq) {
  // Ids only count up, so one taken from an evicted viewer is not handed to a later one.
  std::uint64_t id = session.next_viewer_id++;
  // "size" always encodes; the replay's frames are built by the feed, off the session's lock.
  auto size_frame = encode_envelope_frame(ipc::size_envelope(session.session_id, session.rows, session.cols));
  auto [sender, receiver] = base::make_bounded_queue<ipc::SharedFrame>(VIEWER_QUEUE_CAPACITY);
  const auto feed =
      writer->add_feed(viewer_feed(ViewerFeed{.session_id = session.session_id,
                                              .size_frame = std::move(size_frame).value_or(base::Bytes{}),
                                              .started = false,
                                              .replay = replay_from(session, from_seq),
                                              .ring = session.ring,
                                              .queue = std::move(receiver),
                                              .next = std::nullopt,
                                              .last_frame = session.last_frame}));
  session.viewers.emplace(id, ViewerSlot{std::move(sender), writer, feed});
}

std::optional<std::uint64_t> push_output(Session& session, base::ByteView bytes) {
  return push_output(session, ipc::make_output_chunk(bytes));
}

// Returns the generation of a controller that ought to be dropped, or nullopt when there is none
// to drop. It does not drop the controller itself: output_sink does that in a second step.
std::optional<std::uint64_t> push_output(Session& session, ipc::OutputChunk chunk) {
  // A seq is used up even with nobody attached, since a later subscriber may replay the chunk from
  // the ring.
  std::uint64_t seq = session.next_seq++;
  // One copy of the bytes, kept by the ring and referred to by every queue.
  session.ring->push(seq, chunk);
  // Stays null without viewers; the controller's feed then encodes the chunk itself instead of
  // reusing a shared frame.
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
      // Moves only on an accepted offer, so the wait measured for a full queue runs from the last
      // chunk the queue took.
      session.controller->last_ok = now;
      wake(session.controller->writer);
      return std::nullopt;
    case base::OfferResult::Closed:
      return generation;
    case base::OfferResult::Full: {
      // A clock that went backwards counts as no time.
      auto waited =
          now > session.controller->last_ok ? now - session.controller->last_ok : Clock::duration::zero();
      // A shorter wait is tolerated: this chunk is not queued for the controller, but the
      // controller stays.
      if (waited >= CONTROLLER_STALL) return generation;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The generation rises on attach, not on drop. If the controller has gone without a successor the
// numbers still match, and drop_controller then finds nothing to do.
void drop_controller_if_current(Session& session, std::uint64_t generation) {
  if (session.controller_generation->load(std::memory_order_acquire) == generation) drop_controller(session);
}

void drop_controller(Session& session) {
  if (!session.controller) return;
  drop_controller_slot(session);
  set_driven_by(session);
}

// Leaves driven_by untouched, for callers that attach a successor straight away and publish once;
// drop_controller is the variant that also notes the loss.
void drop_controller_slot(Session& session) {
  if (!session.controller) return;
  // The sending half lives in this local until the return, so the feed is taken back before its
  // queue closes.
  const ControllerSlot slot = std::move(*session.controller);
  session.controller.reset();
  withdraw(slot.writer, slot.feed);
}

// One connection may hold the controller slot and viewer slots at once, so all of them are
// searched; a writer that holds none changes nothing.
void detach_connection(Session& session, const ipc::ConnWriterHandle& writer) {
  if (session.controller && same_writer(session.controller->writer, writer)) drop_controller(session);
  bool removed = false;
  for (auto it = session.viewers.begin(); it != session.viewers.end();) {
    if (!same_writer(it->second.writer, writer)) {
      ++it;
      continue;
    }
    // Must come before the erase, which destroys the slot holding the feed id.
    withdraw(it->second.writer, it->second.feed);
    it = session.viewers.erase(it);
    removed = true;
  }
  if (removed) publish_viewer_count(session);
}

// Stores the size even without viewers, because attach_viewer builds a newcomer's first frame from
// it. Viewers already attached get the change through their queues, in order with the output, and
// one whose queue refuses it is evicted. The controller is not told.
void set_size(Session& session, std::uint16_t rows, std::uint16_t cols) {
  session.rows = rows;
  session.cols = cols;
  if (session.viewers.empty()) return;
  auto encoded = encode_envelope_frame(ipc::size_envelope(session.session_id, rows, cols));
  if (!encoded.ok()) return;
  offer_to_viewers(session, std::make_shared<const ipc::QueuedFrame>(std::move(encoded).value()));
}

// Lists one entry per slot, so a connection holding several slots appears several times.
std::vector<ipc::ConnWriterHandle> subscriber_writers(const Session& session) {
  std::vector<ipc::ConnWriterHandle> writers;
  if (session.controller) writers.push_back(session.controller->writer);
  for (const auto& [id, viewer] : session.viewers) writers.push_back(viewer.writer);
  return writers;
}

bool is_controller(const Session& session, const ipc::ConnWriterHandle& writer) {
  return session.controller && same_writer(session.controller->writer, writer);
}

// Gives nullopt both for no controller and for an unnamed one; use is_controller or the slot
// itself to tell them apart.
std::optional<std::string> controller_by(const Session& session) {
  if (!session.controller) return std::nullopt;
  return session.controller->by;
}

// Ends the feeds by closing their queues rather than withdrawing them, so output still queued is
// written before the last frame.
void end_subscriptions(Session& session, base::Bytes last_frame) {
  // Set before the queues close: a feed that finds its queue closed and drained reads this frame
  // once and finishes, so a later store could be missed.
  session.last_frame->with([&](base::Bytes& frame) { frame = std::move(last_frame); });
  // Collected before the slots are cleared, as the wake-ups below need the writers; waking after
  // the clear lets idle feeds notice the closed queues.
  const std::vector<ipc::ConnWriterHandle> writers = subscriber_writers(session);
  session.controller.reset();
  session.viewers.clear();
  for (const auto& writer : writers) wake(writer);
}

// Only notes the count; SessionLock writes it out after releasing the mutex. A session with an
// empty endpoint notes nothing.
void publish_viewer_count(Session& session) {
  if (session.endpoint.empty()) return;
  note_viewer_count(session.info, static_cast<std::uint32_t>(session.viewers.size()));
}

// Reads the controller as it stands, so call it after the slot has changed; a missing and an
// unnamed controller are noted alike.
void set_driven_by(Session& session) {
  if (session.endpoint.empty()) return;
  note_driven_by(session.info, controller_by(session));
}

void output_sink(const SessionHandle& session, base::ByteView chunk) {
  std::optional<std::uint64_t> stale;
  // The bytes are copied before the lock is taken, which keeps the critical section short.
  ipc::OutputChunk copy = ipc::make_output_chunk(chunk);
  {
    SessionLock lock(*session);
    stale = push_output(*session, std::move(copy));
  }
  // The lock was let go in between, so another controller may have attached since; the generation
  // check keeps that one in place.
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
    // Shares the return below with a value outside the enumerators, so Control is the fallback.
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

// Returns the handle by value, so the session is locked only after the table access is over;
// nullptr stands for an unknown id.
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
  // Sent outside the lock, and for a busy outcome too: being refused a role is a reply, not a
  // failed command.
  send_envelope(writer, subscribed_envelope(req.session_id, outcome_of(choice)));
  return handler_done(req.session_id);
}

HandlerResult handle_unsubscribe(Broker& broker, const ipc::Envelope& command,
                                 const ipc::ConnWriterHandle& writer) {
  ORV_TRY_ASSIGN(auto req, decode_payload<ipc::UnsubscribeReq>(command, "unsubscribe"));
  SessionHandle session = find_session(broker, req.session_id);
  if (!session) {
    base::diag_line("DBG ", "unsubscribe: no session " + std::to_string(req.session_id));
    return handler_done();
  }
  // Held until the return, so a viewer count or driver change noted by the detach is written as
  // the function leaves.
  SessionLock lock(*session);
  detach_connection(*session, writer);
  return handler_done();
}

}  // namespace orv::broker
