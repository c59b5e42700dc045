#include "broker/subscribers.hpp"

#include <string>
#include <thread>
#include <utility>

#include "base/diag.hpp"
#include "broker/broker.hpp"
#include "broker/dispatch.hpp"
#include "broker/session.hpp"
#include "broker/session_lock.hpp"
#include "ipc/msg.hpp"
#include "platform/thread_priority.hpp"

namespace orv::broker {

namespace {

using Clock = std::chrono::steady_clock;

// Raises `cursor` to `value` unless it is already there or beyond.
void raise_to(std::atomic<std::uint64_t>& cursor, std::uint64_t value) {
  std::uint64_t current = cursor.load(std::memory_order_acquire);
  while (current < value && !cursor.compare_exchange_weak(current, value, std::memory_order_acq_rel,
                                                          std::memory_order_acquire)) {
  }
}

// Ring entries handed to a new subscriber's forwarder: references to the ring's own chunks.
using RingReplay = std::vector<std::pair<std::uint64_t, ipc::OutputChunk>>;

// The events a forwarder finds already queued behind the one that woke it, encoded back to back
// and written in one go: a program that writes fast then costs one write and one wake-up of the
// brain per batch instead of per chunk. Each event is still a whole frame of its own.
class FrameBatch {
 public:
  FrameBatch(const ipc::ConnWriterHandle& writer, std::uint64_t session_id)
      : writer_(writer), session_id_(session_id) {}

  // False when the event cannot be encoded (the writer would have dropped it) or what was
  // batched before could not be written; what is already batched stays.
  bool add(const ipc::Envelope& envelope) {
    auto frame = encode_envelope_frame(envelope);
    return frame.ok() && add_frame(*frame);
  }
  bool add_frame(base::ByteView frame) {
    if (frame.empty() || !make_room(frame.size())) return false;
    bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    return true;
  }
  // The chunk's "output" frame, built in place.
  bool add_output(std::uint64_t seq, base::ByteView chunk) {
    return make_room(ipc::output_frame_bound(chunk.size())) &&
           ipc::append_output_frame(bytes_, session_id_, seq, chunk).ok();
  }
  bool full() const { return bytes_.size() >= BATCH_BYTES; }
  bool empty() const { return bytes_.empty(); }
  // Hands what is batched to the writer once its queue has room; true when there was nothing
  // or all of it was queued. `on_written` runs once the batch went to the socket.
  bool flush(ipc::ConnWriter::WrittenHook on_written = {}) {
    if (bytes_.empty()) {
      if (on_written) on_written();
      return true;
    }
    bool sent = writer_->wait_for_room() && writer_->send_frame(std::move(bytes_), std::move(on_written));
    bytes_ = {};
    return sent;
  }

 private:
  static constexpr std::size_t BATCH_BYTES = 256 * 1024;
  // The writer takes at most one frame's limit per write.
  bool make_room(std::size_t size) {
    return bytes_.empty() || bytes_.size() + size <= ipc::MAX_WRITER_FRAME_BODY || flush();
  }
  const ipc::ConnWriterHandle& writer_;
  std::uint64_t session_id_;
  base::Bytes bytes_;
};

// After each write a forwarder lets the next events gather for a moment before it looks again.
// Waking a forwarder that sleeps on an empty queue costs the session's reader a cross-CPU
// wake-up for every chunk and every subscriber, which is what limits a fast session, the more
// so with viewers; a forwarder that is pausing is not woken, and finds a batch when it looks.
// The first event after a quiet spell still wakes it at once, so typing and prompts are not
// delayed; the pause only spaces out writes that follow one another, and is far below what a
// full queue (256 events for a viewer) takes to build up. A forwarder whose batch filled up has
// a backlog and goes on at once: on a busy machine a pause lasts far longer than asked, and a
// pause per full batch would cap the subscriber below a fast program's pace until its queue
// overflows.
void pace() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

// Moves the resume cursor past each delivered output, in order, unless a newer controller moved
// it elsewhere meanwhile.
void advance_resume(std::atomic<std::uint64_t>& resume_seq, const std::vector<std::uint64_t>& delivered) {
  for (std::uint64_t seq : delivered) {
    std::uint64_t expected = seq;
    resume_seq.compare_exchange_strong(expected, seq + 1, std::memory_order_acq_rel,
                                       std::memory_order_acquire);
  }
}

// The cursor moves once the outputs reached the brain's socket, on the writer's thread: output
// still queued when the connection breaks was never delivered.
ipc::ConnWriter::WrittenHook advance_when_written(std::shared_ptr<std::atomic<std::uint64_t>> resume_seq,
                                                  std::vector<std::uint64_t> delivered) {
  return [resume_seq = std::move(resume_seq), delivered = std::move(delivered)] {
    advance_resume(*resume_seq, delivered);
  };
}

// An "output" item into the batch: the viewers' frame when one of them still holds it (encoded
// once for everybody), otherwise the chunk encoded here.
enum class Added { Yes, Gone, Failed };
Added add_controller_output(FrameBatch& batch, const ControllerOutput& out) {
  if (auto frame = out.shared.lock()) return batch.add_frame(frame->bytes()) ? Added::Yes : Added::Failed;
  if (!out.taken) return Added::Gone;
  return batch.add_output(out.seq, *out.taken) ? Added::Yes : Added::Failed;
}

// `ring` is held only to keep the chunks the queue refers to alive until they are written.
void controller_forwarder(std::uint64_t session_id, ipc::ConnWriterHandle writer, RingReplay replay,
                          std::shared_ptr<const OutputRing> /*ring*/,
                          base::QueueReceiver<ControllerMsg> queue,
                          std::shared_ptr<std::atomic<std::uint64_t>> resume_seq,
                          std::shared_ptr<std::atomic<std::uint64_t>> generation, std::uint64_t mine) {
  (void)platform::lower_thread_priority(platform::BULK_THREAD_NICE);
  for (auto& [seq, bytes] : replay) {
    auto frame = ipc::encode_output_frame(session_id, seq, *bytes);
    if (!frame.ok()) return;
    // Checked as the frame is queued: a replaced controller stops replaying at once. The cursor
    // moves once the frame reached the socket.
    bool queued = writer->wait_for_room() &&
                  writer->send_frame_if(
                      std::move(*frame), [&] { return generation->load(std::memory_order_acquire) == mine; },
                      [resume_seq, next = seq + 1] { raise_to(*resume_seq, next); });
    if (!queued) return;
    bytes.reset();  // the ring may let it go now
  }
  replay.clear();
  FrameBatch batch(writer, session_id);
  std::vector<std::uint64_t> delivered;  // output seqs in the batch, in order
  while (auto msg = queue.receive(take_controller_msg)) {
    delivered.clear();
    bool more = true;
    while (more) {
      const auto* out = std::get_if<ControllerOutput>(&*msg);
      const Added added =
          out ? add_controller_output(batch, *out)
              : (batch.add(std::get<ControllerPlain>(*msg).envelope) ? Added::Yes : Added::Failed);
      if (added == Added::Failed) {
        (void)batch.flush(advance_when_written(resume_seq, std::move(delivered)));
        return;
      }
      if (added == Added::Yes && out) delivered.push_back(out->seq);
      more = !batch.full() && queue.try_receive(*msg, take_controller_msg) == base::ReceiveStatus::Item;
    }
    msg.reset();
    const bool backlog = batch.full();
    if (batch.empty()) {
      // Only chunks the ring had let go, so nothing to write. A forwarder kept behind the ring
      // by a fast program may find nothing else for long: it still ends once its writer broke,
      // or its controller, whose queue keeps taking chunks, would never be dropped.
      if (writer->broken()) return;
      continue;
    }
    if (!batch.flush(advance_when_written(resume_seq, std::move(delivered)))) return;
    if (!backlog) pace();
  }
}

void viewer_forwarder(ipc::ConnWriterHandle writer, std::uint64_t session_id, base::Bytes size_frame,
                      RingReplay replay, base::QueueReceiver<ipc::SharedFrame> queue,
                      std::shared_ptr<std::atomic<bool>> evicted) {
  (void)platform::lower_thread_priority(platform::BULK_THREAD_NICE);
  FrameBatch batch(writer, session_id);
  if (!batch.add_frame(size_frame)) return;
  for (auto& [seq, bytes] : replay) {
    if (!batch.add_output(seq, *bytes)) return;
    bytes.reset();  // the ring may let it go now
    if (batch.full() && !batch.flush()) return;
  }
  if (!batch.flush()) return;
  replay.clear();
  while (auto frame = queue.receive()) {
    bool more = true;
    while (more) {
      if (!batch.add_frame((*frame)->bytes())) return;
      more = !batch.full() && queue.try_receive(*frame) == base::ReceiveStatus::Item;
    }
    frame.reset();
    const bool backlog = batch.full();
    if (!batch.flush()) return;
    if (!backlog) pace();
  }
  if (evicted->load(std::memory_order_acquire)) (void)writer->send(ipc::viewer_evicted_envelope(session_id));
}

// A forwarder ends by itself once its queue is closed and drained or its writer broke; its owner
// joins it then, or when the owner goes. A subscriber without a forwarder would take output it
// never delivers, so a thread that cannot be started is an unrecoverable state, as for any other.
template <class F>
void start_forwarder(base::ThreadList& forwarders, F&& body) {
  if (!forwarders.start(std::forward<F>(body))) base::fatal("failed to spawn thread");
}

// Removes the given viewers as evicted: each forwarder writes what it still holds, then
// "viewer_evicted".
void evict_viewers(Session& session, const std::vector<std::uint64_t>& ids) REQUIRES(session.capability()) {
  if (ids.empty()) return;
  for (auto id : ids) {
    auto it = session.viewers.find(id);
    if (it == session.viewers.end()) continue;
    it->second.evicted->store(true, std::memory_order_release);
    session.viewers.erase(it);  // closes its queue
  }
  publish_viewer_count(session);
}

// Offers one frame to every viewer, evicting those that refuse it.
void offer_to_viewers(Session& session, const ipc::SharedFrame& frame) REQUIRES(session.capability()) {
  std::vector<std::uint64_t> refused;
  for (auto& [id, viewer] : session.viewers)
    if (viewer.queue.offer(frame) != base::OfferResult::Accepted) refused.push_back(id);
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

RoleChoice choose_subscribe_role(Session& session, base::ThreadList& forwarders,
                                 const ipc::ConnWriterHandle& writer, std::uint64_t from_seq,
                                 SubscribeIntent intent, const std::optional<std::string>& by) {
  if (intent == SubscribeIntent::Viewer) {
    if (session.viewers.size() >= VIEWER_CAP) return {SubscribeRole::BusyControlled, "viewer cap reached"};
    attach_viewer(session, forwarders, writer, from_seq);
    publish_viewer_count(session);
    return {SubscribeRole::Viewer, std::nullopt};
  }
  if (!session.controller) {
    attach_subscriber(session, forwarders, writer, by, from_seq);
    return {SubscribeRole::Controller, std::nullopt};
  }
  if (session.controller->by == by) {
    attach_subscriber(session, forwarders, writer, by, from_seq);
    return {SubscribeRole::Controller, std::nullopt};
  }
  if (!by) {
    attach_viewer(session, forwarders, writer, from_seq);
    publish_viewer_count(session);
    return {SubscribeRole::Viewer, std::nullopt};
  }
  if (!session.controller->by) {
    attach_subscriber(session, forwarders, writer, by, from_seq);
    return {SubscribeRole::Controller, std::nullopt};
  }
  if (intent == SubscribeIntent::Take) {
    (void)session.controller->queue.offer(ControllerPlain{ipc::displaced_envelope(session.session_id, *by)});
    attach_subscriber(session, forwarders, writer, by, from_seq);
    return {SubscribeRole::TookControl, std::nullopt};
  }
  return {SubscribeRole::BusyControlled, session.controller->by};
}

void attach_subscriber(Session& session, base::ThreadList& forwarders, const ipc::ConnWriterHandle& writer,
                       const std::optional<std::string>& by, std::uint64_t from_seq) {
  session.controller.reset();
  std::uint64_t generation = session.controller_generation->fetch_add(1, std::memory_order_acq_rel) + 1;
  RingReplay replay = ring_from(session, from_seq);
  auto [sender, receiver] = base::make_bounded_queue<ControllerMsg>(CONTROLLER_QUEUE_CAPACITY);
  start_forwarder(forwarders, [id = session.session_id, writer, replay = std::move(replay),
                               ring = session.ring, receiver = std::move(receiver),
                               resume = session.resume_seq, gen = session.controller_generation,
                               generation]() mutable {
    controller_forwarder(id, std::move(writer), std::move(replay), std::move(ring), std::move(receiver),
                         std::move(resume), std::move(gen), generation);
  });
  session.controller = ControllerSlot{std::move(sender), by, Clock::now(), writer};
  set_driven_by(session);
}

void attach_viewer(Session& session, base::ThreadList& forwarders, const ipc::ConnWriterHandle& writer,
                   std::uint64_t from_seq) {
  std::uint64_t id = session.next_viewer_id++;
  // "size" always encodes; the replay's frames are built by the forwarder, off the session's lock.
  auto size_frame = encode_envelope_frame(ipc::size_envelope(session.session_id, session.rows, session.cols));
  RingReplay replay = ring_from(session, from_seq);
  auto [sender, receiver] = base::make_bounded_queue<ipc::SharedFrame>(VIEWER_QUEUE_CAPACITY);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  start_forwarder(forwarders, [writer, sid = session.session_id,
                               size_frame = std::move(size_frame).value_or(base::Bytes{}),
                               replay = std::move(replay), receiver = std::move(receiver),
                               evicted]() mutable {
    viewer_forwarder(std::move(writer), sid, std::move(size_frame), std::move(replay), std::move(receiver),
                     std::move(evicted));
  });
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
  session.controller.reset();
  set_driven_by(session);
}

void detach_connection(Session& session, const ipc::ConnWriterHandle& writer) {
  if (session.controller && same_writer(session.controller->writer, writer)) drop_controller(session);
  std::size_t before = session.viewers.size();
  std::erase_if(session.viewers, [&](const auto& item) { return same_writer(item.second.writer, writer); });
  if (session.viewers.size() != before) publish_viewer_count(session);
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
  if (session.controller &&
      session.controller->queue.offer(ControllerPlain{event}) != base::OfferResult::Accepted)
    refused.push_back(session.controller->writer);
  if (session.viewers.empty()) return refused;
  auto encoded = encode_envelope_frame(event);
  ipc::SharedFrame frame =
      encoded.ok() ? std::make_shared<const ipc::QueuedFrame>(std::move(encoded).value()) : nullptr;
  for (auto& [id, viewer] : session.viewers)
    if (!frame || viewer.queue.offer(frame) != base::OfferResult::Accepted) refused.push_back(viewer.writer);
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
    choice = choose_subscribe_role(*session, broker.forwarders(), writer, req.from_seq, intent_of(req.intent),
                                   req.by);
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
