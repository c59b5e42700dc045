#pragma once
// The brain side of the IPC channel.
//
// A BrainClient has no thread of its own: a request writes its command and then reads envelopes
// on the caller's thread until its reply or an "error" event. Every event read on the way
// passes the client's sequence cursors (next_event), so the cursors move for events that
// arrive while a request waits; those events are then dropped.
//
//   ORV_TRY_ASSIGN(auto brain, BrainClient::connect(name, 1));
//   ORV_TRY_ASSIGN(auto status, brain.net_status());
//   ORV_TRY_ASSIGN(auto event, brain.next_event());

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "ipc/frame.hpp"
#include "ipc/frame_reader.hpp"
#include "ipc/msg.hpp"
#include "platform/local_socket.hpp"

namespace orv::ipc {

// One event as the brain sees it, one alternative per kind it decodes.
struct BrainEvent {
  struct Output {
    std::uint64_t session_id = 0;
    std::uint64_t seq = 0;
    base::Bytes data;
  };
  struct NetStreams {
    std::vector<NetStreamInfo> streams;
  };
  struct Sessions {
    std::vector<SessionInfo> sessions;
  };
  struct StreamData {
    std::uint64_t stream_id = 0;
    std::uint64_t seq = 0;
    base::Bytes data;
  };
  struct Other {
    Envelope envelope;  // undecoded
  };

  using Value =
      std::variant<Output, Spawned, ExitEvent, SubscribedReply, SizeEvent, DisplacedEvent, ViewerEvictedEvent,
                   AppliedEvent, NetStatusReply, NetDialed, NetStreamOpened, NetSent, NetStreams, Sessions,
                   PairJoinReply, StreamData, NetStreamEof, NetPresenceEvent, base::Error, Other>;
  Value value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

class BrainClient {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;

  // One attempt: connects to the broker's socket and writes the hello (role brain), which the
  // broker does not answer. `word` is kept and not used.
  static base::Result<BrainClient> connect(std::string_view socket_name, std::uint64_t word);

  // Writes one command envelope.
  base::Status send_request(std::string_view kind, base::Json payload);

  // The next envelope. The deadline is not observed on the direct stream; see set_read_timeout.
  // Every read of the connection goes through the client, which reads ahead.
  base::Result<Envelope> read_envelope(Deadline deadline);

  // Now plus the reply timeout, or none without one.
  Deadline reply_deadline() const;

  // The next event after the cursor rules: duplicates of numbered feeds are skipped, a gap is an
  // invalid-data error, an "error" event comes back as an event holding the
  // error (kind other, the event's message).
  base::Result<BrainEvent> next_event_until(Deadline deadline);
  base::Result<BrainEvent> next_event() { return next_event_until(std::nullopt); }

  // The next "net-stream-data" sequence number expected for the stream, if any.
  std::optional<std::uint64_t> stream_cursor(std::uint64_t stream_id) const;

  // Requests.
  base::Result<NetStatusReply> net_status();
  base::Result<std::vector<NetStreamInfo>> net_streams();
  base::Result<NetDialed> net_dial(base::Json addr, std::optional<std::uint64_t> op_id);
  base::Result<NetStreamOpened> net_stream_open(std::uint64_t conn_id, std::optional<std::uint64_t> op_id);
  // Without an op id it returns right after the write (nothing); with one, the matching "net-sent".
  base::Result<std::optional<NetSent>> net_stream_send(std::uint64_t stream_id, base::ByteView bytes,
                                                       std::optional<std::uint64_t> op_id, bool finish);
  // Sets the stream's cursor to `from_seq` first, then sends; does not wait.
  base::Status net_stream_subscribe(std::uint64_t stream_id, std::uint64_t from_seq);

  // A bound on every blocking read of the connection (none by default). A read that runs out
  // fails with the socket's timed-out error; the stream is then unusable. For callers, tests
  // above all, that must never wait forever on a silent broker.
  base::Status set_read_timeout(std::optional<std::chrono::milliseconds> timeout);

  // For writing frames of one's own; reads go through read_envelope.
  platform::LocalStream& stream() { return conn_; }

 private:
  explicit BrainClient(platform::LocalStream conn, std::uint64_t word)
      : conn_(std::move(conn)), connect_word_(word) {}

  // The event of one envelope, or none for a duplicate of a numbered feed.
  base::Result<std::optional<BrainEvent>> event_of(Envelope envelope);
  // The same for a chunk frame read where it lies; none also when the frame must go to the
  // general decoder.
  std::optional<base::Result<std::optional<BrainEvent>>> chunk_event(base::ByteView body);

  // Reads events until `pick` returns a value; an "error" event fails with its message.
  template <class T, class Pick>
  base::Result<T> wait_for(Deadline deadline, Pick&& pick);

  platform::LocalStream conn_;
  FrameReader frames_;
  std::optional<std::chrono::milliseconds> reply_timeout_;
  std::map<std::uint64_t, std::uint64_t> stream_cursors_;
  std::map<std::uint64_t, std::uint64_t> output_cursors_;  // per session, the next "output" seq
  std::optional<std::uint64_t> presence_cursor_;
  [[maybe_unused]] std::uint64_t connect_word_ = 0;
};

}  // namespace orv::ipc
