#pragma once
// A session's subscribers: the controller and viewers, their feeds, the numbered output fan-out
// and the info.json fields that mirror who is watching; and the subscription commands,
// "subscribe" and "unsubscribe", that attach and detach them.
//
// Every fan-out function here runs with the session's lock held by the caller (SessionLock), as
// their annotations say. A subscriber's feed (broker/subscriber_feeds.hpp) runs on its
// connection writer's thread and never takes that lock: it owns its queue's receiving half and
// shares only the session's ring, atomics and last frame, so a slow subscriber cannot stall the
// output reader, and costs no thread of its own. Whatever gives a subscriber's queue an item, or
// closes it, wakes that subscriber's writer; whatever withdraws a subscriber (unsubscribe, the
// connection's end, a take-over or replacement, an eviction, the stall rule) takes its feed
// back from the writer, so what it held is let go at once, however slowly its brain reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/thread_safety.hpp"
#include "broker/dispatch.hpp"
#include "broker/session.hpp"
#include "ipc/conn_writer.hpp"

namespace orv::broker {

enum class SubscribeRole : std::uint8_t { Controller, Viewer, BusyControlled, TookControl };
enum class SubscribeIntent : std::uint8_t { Viewer, Control, Take };

struct RoleChoice {
  SubscribeRole role = SubscribeRole::Controller;
  std::optional<std::string> by;  // only for busy_controlled
};

// The controller/viewer/busy/take-over decision; attaches as it decides.
RoleChoice choose_subscribe_role(Session& session, const ipc::ConnWriterHandle& writer,
                                 std::uint64_t from_seq, SubscribeIntent intent,
                                 const std::optional<std::string>& by) REQUIRES(session.capability());

// Makes the connection the controller, replacing any other without a word to it, and replays
// the ring from `from_seq` to it.
void attach_subscriber(Session& session, const ipc::ConnWriterHandle& writer,
                       const std::optional<std::string>& by, std::uint64_t from_seq)
    REQUIRES(session.capability());

// Adds a viewer; its first event is "size", then the ring from `from_seq`.
void attach_viewer(Session& session, const ipc::ConnWriterHandle& writer, std::uint64_t from_seq)
    REQUIRES(session.capability());

// Numbers one output chunk, keeps it in the ring and offers it to every subscriber. Returns the
// controller generation to drop when the controller's queue refused the chunk for good (its
// feed is gone, or it has been full since the stall bound).
std::optional<std::uint64_t> push_output(Session& session, base::ByteView bytes)
    REQUIRES(session.capability());
// The same for a chunk already copied out of the reader's buffer (done before taking the
// session's lock, so the lock is held for the bookkeeping only).
std::optional<std::uint64_t> push_output(Session& session, ipc::OutputChunk chunk)
    REQUIRES(session.capability());

void drop_controller_if_current(Session& session, std::uint64_t generation) REQUIRES(session.capability());
void drop_controller(Session& session) REQUIRES(session.capability());
// Lets the controller go without touching info.json: its feed, with what it still held, is
// taken back from its writer at once.
void drop_controller_slot(Session& session) REQUIRES(session.capability());

// Removes the connection as controller and as every viewer it holds, their feeds at once.
void detach_connection(Session& session, const ipc::ConnWriterHandle& writer) REQUIRES(session.capability());

// Offers "size" to every viewer (not the controller) and evicts those that refuse it.
void set_size(Session& session, std::uint16_t rows, std::uint16_t cols) REQUIRES(session.capability());

// The controller's writer first, then each viewer's.
std::vector<ipc::ConnWriterHandle> subscriber_writers(const Session& session) REQUIRES(session.capability());

bool is_controller(const Session& session, const ipc::ConnWriterHandle& writer)
    REQUIRES(session.capability());
std::optional<std::string> controller_by(const Session& session) REQUIRES(session.capability());

// The end of the session's program: `last_frame` ("exit") becomes the last frame of every
// subscriber, written by its feed after everything its queue holds, and the subscribers still
// attached are let go (info.json is left as it is). One that attaches before the session is gone
// gets it too, once the session is gone.
void end_subscriptions(Session& session, base::Bytes last_frame) REQUIRES(session.capability());

// Mirror the viewer count and the controller's name into the session's info.json (sessions
// without an endpoint have none; failures are ignored). Only noted here: the file is written
// once the session's mutex is released (SessionLock, broker/session_lock.hpp).
void publish_viewer_count(Session& session) REQUIRES(session.capability());
void set_driven_by(Session& session) REQUIRES(session.capability());

// The output sink of a session's reader thread: push_output, then the drop it asked for, in a
// second critical section so a controller that attached in between is left alone.
void output_sink(const SessionHandle& session, base::ByteView chunk);

// Success carries the session id, whatever the role given (busy included).
HandlerResult handle_subscribe(Broker& broker, const ipc::Envelope& command,
                               const ipc::ConnWriterHandle& writer);
// Never replies; an unknown session is only a diagnostic line.
HandlerResult handle_unsubscribe(Broker& broker, const ipc::Envelope& command,
                                 const ipc::ConnWriterHandle& writer);

}  // namespace orv::broker
