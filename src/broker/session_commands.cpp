#include "broker/session_commands.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "broker/broker.hpp"
#include "broker/dispatch.hpp"
#include "broker/fanout.hpp"
#include "broker/info_mirror.hpp"
#include "broker/input.hpp"
#include "broker/session_lock.hpp"
#include "broker/spawn_fields.hpp"
#include "broker/translation/translator.hpp"
#include "ipc/msg.hpp"
#include "store/info.hpp"

namespace orv::broker {
namespace {

// How long "exit" waits for the output reader to reach the end of output once the program has
// ended. The end comes as soon as the reader has drained the terminal, unless a process that
// escaped the program's group still holds it open; then "exit" goes out after this bound.
constexpr std::chrono::seconds EXIT_WAITS_FOR_OUTPUT{2};

// Waits for the program, tells its subscribers how it ended, and removes the session. The
// entry is always in the table by the time this runs (spawn inserts it first), so a program
// that ends at once cannot leave its entry behind.
//
// "exit" is the last event of a session: it waits for the reader to have pushed the last
// output, then becomes each subscriber's last frame, written once its feed has written
// everything queued before it, however full its queue, so a brain that stops reading at "exit"
// has seen everything the program wrote that reached it.
void exit_watcher(std::shared_ptr<term::PtySession> pty, SessionHandle session, term::ReaderProgress reader,
                  std::shared_ptr<SessionsTable> table, std::uint64_t session_id,
                  std::shared_future<void> replied) {
  auto status = pty->wait();
  pty->stop_input();
  // The spawner hears "spawned" before "exit", however soon the program ends: the reply is
  // queued on its connection before "exit" can enter the controller's feed behind it.
  replied.wait();
  (void)reader.wait_finished_for(EXIT_WAITS_FOR_OUTPUT);
  if (status.ok()) {
    auto frame = encode_envelope_frame(
        reply_envelope("exit", ipc::ExitEvent{session_id, static_cast<std::int32_t>(status->exit_code)}));
    SessionLock lock(*session);
    end_subscriptions(*session, std::move(frame).value_or(base::Bytes{}));
  }
  std::optional<SessionEntry> gone;
  table->with_entries([&](auto& entries) {
    auto it = entries.find(session_id);
    if (it == entries.end()) return;
    gone.emplace(std::move(it->second));
    entries.erase(it);
  });
  // The entry's handles are released here, outside the table's lock, and its threads joined;
  // this thread's own handle goes last, and, being this thread's, is detached rather than joined.
  if (!gone) return;
  base::OwnedThread self = std::move(gone->exit_watcher);
  gone.reset();
}

std::string no_such_session(std::uint64_t id) { return "no such session " + std::to_string(id); }

}  // namespace

void end_sessions(SessionsTable& table) {
  std::map<std::uint64_t, SessionEntry> ending = table.close();
  // Every program is killed before the first entry goes, so their threads end side by side.
  for (auto& [id, entry] : ending) (void)entry.pty->kill();
  ending.clear();
}

HandlerResult handle_spawn(Broker& broker, const ipc::Envelope& command,
                           const ipc::ConnWriterHandle& writer) {
  ORV_TRY_ASSIGN(auto req, decode_payload<ipc::SpawnReq>(command, "spawn"));
  ORV_TRY(check_spawn_fields(req));
  auto started = term::spawn_pty(req.program, req.args, term::pty_size(req.rows, req.cols), req.cwd, req.env);
  if (!started.ok()) return handler_fail("spawn failed: " + started.error().message);
  std::shared_ptr<term::PtySession> pty = std::move(started).value();
  std::uint64_t id = broker.take_session_id();
  std::optional<std::uint32_t> pid = pty->pid();
  auto input = make_input_queue(pty, req.endpoint);
  auto session = std::make_shared<Session>(id, broker.ring_capacity(), req.endpoint, req.rows, req.cols);
  {
    // The spawner is the first controller, attached before any output exists.
    SessionLock lock(*session);
    attach_subscriber(*session, writer, std::nullopt, 0);
  }
  auto reader = term::start_reader(*pty, [session](base::ByteView chunk) { output_sink(session, chunk); });
  if (!reader.ok()) {
    // The program runs already; nobody could ever see or stop it, so end it here.
    (void)pty->kill();
    (void)pty->wait();
    return handler_fail("drain failed: " + reader.error().message);
  }
  // A child that cannot be started leaves the session on raw input; the spawn still succeeds.
  std::shared_ptr<translation::Translator> translator;
  if (req.translation_binary)
    translator = translation::start_translation(req.endpoint, input, *req.translation_binary);
  term::ReaderProgress progress = reader->progress();
  SessionEntry entry;
  entry.endpoint = req.endpoint;
  entry.pty = pty;
  entry.input = std::move(input);
  entry.reader.emplace(std::move(reader).value());
  entry.session = session;
  entry.translator = std::move(translator);
  // The watcher starts under the table's lock, so its entry holds its handle before the
  // watcher can look for the entry.
  // Set once "spawned" is queued, or when the spawn fails from here on.
  struct Replied {
    std::promise<void> promise;
    bool set = false;
    void now() {
      if (!std::exchange(set, true)) promise.set_value();
    }
    ~Replied() { now(); }
  } replied;
  const bool added = broker.sessions()->with_open_entries([&](auto& entries) {
    entry.exit_watcher = base::OwnedThread([pty, session, progress, table = broker.sessions(), id,
                                            replied = replied.promise.get_future().share()] {
      exit_watcher(pty, session, progress, table, id, replied);
    });
    entries.emplace(id, std::move(entry));
  });
  if (!added) {
    // The broker is ending its sessions: this one ends with them, unseen.
    (void)pty->kill();
    SessionLock lock(*session);
    end_subscriptions(*session, base::Bytes{});
    return handler_fail("spawn failed: the broker is ending");
  }
  send_envelope(writer, reply_envelope("spawned", ipc::Spawned{id, pid}));
  replied.now();
  return handler_done(id);
}

HandlerResult handle_kill(Broker& broker, const ipc::Envelope& command) {
  ORV_TRY_ASSIGN(auto req, decode_payload<ipc::KillReq>(command, "kill"));
  return broker.sessions()->with_entries([&](auto& entries) {
    auto it = entries.find(req.session_id);
    if (it == entries.end()) return handler_fail(no_such_session(req.session_id));
    auto killed = it->second.pty->kill();
    if (!killed.ok()) return handler_fail("kill failed: " + killed.error().message);
    return handler_done();
  });
}

HandlerResult handle_resize(Broker& broker, const ipc::Envelope& command,
                            const ipc::ConnWriterHandle& writer) {
  ORV_TRY_ASSIGN(auto req, decode_payload<ipc::ResizeReq>(command, "resize"));
  std::shared_ptr<term::PtySession> pty;
  SessionHandle session;
  broker.sessions()->with_entries([&](auto& entries) {
    auto it = entries.find(req.session_id);
    if (it == entries.end()) return;
    pty = it->second.pty;
    session = it->second.session;
  });
  if (!session) return handler_fail(no_such_session(req.session_id));
  {
    SessionLock lock(*session);
    if (!is_controller(*session, writer))
      return handler_fail("resize is controller-exclusive: only the interactive controller may resize");
  }
  auto resized = pty->resize(term::pty_size(req.rows, req.cols));
  if (!resized.ok()) return handler_fail("resize failed: " + resized.error().message);
  SessionLock lock(*session);
  set_size(*session, req.rows, req.cols);
  return handler_done();
}

HandlerResult handle_sessions(Broker& broker, const ipc::ConnWriterHandle& writer) {
  std::vector<std::pair<std::uint64_t, SessionHandle>> found;
  std::vector<std::string> endpoints;
  broker.sessions()->with_entries([&](const auto& entries) {
    for (const auto& [id, entry] : entries) {
      found.emplace_back(id, entry.session);
      endpoints.push_back(entry.endpoint);
    }
  });
  ipc::SessionsReply reply;
  for (std::size_t i = 0; i < found.size(); ++i) {
    auto& session = *found[i].second;
    SessionLock lock(session);
    reply.sessions.push_back(ipc::SessionInfo{found[i].first, endpoints[i],
                                              session.resume_seq->load(std::memory_order_acquire),
                                              controller_by(session)});
  }
  send_envelope(writer, reply_envelope("sessions-reply", reply));
  return handler_done();
}

}  // namespace orv::broker
