#include "broker/conn.hpp"

#include <string>
#include <utility>
#include <vector>

#include "broker/broker.hpp"
#include "broker/dispatch.hpp"
#include "broker/fanout.hpp"
#include "broker/net_commands.hpp"
#include "broker/session.hpp"
#include "broker/session_lock.hpp"
#include "ipc/codec.hpp"
#include "ipc/frame_reader.hpp"
#include "ipc/msg.hpp"
#include "ipc/transport.hpp"
#include "platform/free_heap.hpp"

namespace orv::broker {

namespace {

void clean_up(Broker& broker, const ipc::ConnWriterHandle& writer, const ConnSubscriptions& subs) {
  // The sessions are looked up first and detached after the table is released: a session's
  // mutex may be held for a while, and the table must never wait for one.
  std::vector<SessionHandle> attached;
  broker.sessions()->with_entries([&](auto& entries) {
    for (auto id : subs.attached_sessions) {
      auto it = entries.find(id);
      if (it != entries.end()) attached.push_back(it->second.session);
    }
  });
  for (const auto& session : attached) {
    SessionLock session_lock(*session);
    detach_connection(*session, writer);
  }
  if (nethost::NetHost* host = broker.net())
    release_net_subscriptions(*host, writer, subs.subscribed_streams, subs.presence_subscribed);
}

}  // namespace

base::Status handle_connection(const std::shared_ptr<Broker>& broker, platform::LocalStream stream,
                               platform::LocalStream send_half) {
  auto writer = ipc::make_conn_writer(std::move(send_half), broker->write_bound());
  // A writer whose thread could not be started cannot serve the connection: it is closed at once.
  if (writer->broken()) return base::other_error("connection writer could not be started");
  // A client that never completes its hello, or sends a frame slower than the frame bound, would
  // pin this thread and the memory of its frame for as long as it likes; the memory of frames
  // still arriving, and of decoding those the budget counts, comes out of the broker's one
  // budget, so many such clients together cannot grow it. A frame's room is given back once it
  // is decoded, before its command runs: a command that waits keeps no other frame out.
  ipc::BoundedReader reader(stream, broker->frame_bound());
  ipc::FrameReader frames(broker->frame_budget());
  reader.set_deadline(std::chrono::steady_clock::now() + ipc::HELLO_BOUND);
  ORV_TRY_ASSIGN(auto hello, frames.next_envelope(reader));
  ORV_TRY(ipc::check_hello_envelope(hello, ipc::Role::Brain));
  reader.set_deadline(std::nullopt);
  ConnSubscriptions subs;
  for (;;) {
    auto body = frames.next_body(reader);
    if (!body.ok()) break;
    // A counted frame leaves its decoding's blocks free in the heap, scattered among blocks in
    // use, whatever its size: they are counted before its command runs (which may wait) and
    // again once it is answered, as the frame's own bytes are, and handed back to the system
    // by the broker's trimmer, a walk of the heap for every few MiB of such frames at most
    // (platform::HeapTrimmer).
    const std::size_t length = body->size();
    const bool counted = ipc::FrameReader::counted(length);
    const auto frame_done = [&] {
      frames.release_frame();
      if (counted) broker->heap_trimmer().freed(length);
    };
    const bool ok = dispatch_frame(*broker, *body, writer, subs, frame_done);
    frames.release_frame();
    if (counted) broker->heap_trimmer().freed(ipc::decode_bytes(length));
    if (!ok) break;
  }
  clean_up(*broker, writer, subs);
  // What this loop answered before the client's end is still written (a client may stop
  // sending and still read); an exit watcher or a network-host pump may still hold copies of the
  // writer, but the connection itself ends here, as it would if both halves were dropped.
  writer->shut_down_after_queued();
  return base::ok();
}

}  // namespace orv::broker
