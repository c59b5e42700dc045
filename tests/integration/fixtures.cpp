/*
 * Puts up loopback brokers, connects brains to them and drains their network streams into a
 * buffer. A name from socket_path is what start_broker binds and connect_brain_retry then connects
 * to, and the id that wait_for_stream finds can be read with read_stream_chunks. A step that goes
 * wrong throws through fail, so a caller gets back only finished results.
 */
#include "fixtures.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>
#include <variant>

#include "support/loopback_host_config.hpp"

namespace orv::itest {

namespace {
std::atomic<std::uint32_t> socket_counter{0};
}

std::string with_error(const std::string& what, const base::Error& error) {
  return what + ": " + error.message;
}

std::string socket_path() {
  // Relaxed order is enough because only the uniqueness of `n` matters; the pid keeps test
  // processes running side by side apart.
  std::uint32_t n = socket_counter.fetch_add(1, std::memory_order_relaxed);
  return "orv-daemon-d4b-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".sock";
}

broker::ServedBroker start_broker(const std::string& name, const std::filesystem::path& dir) {
  auto net = nethost::NetHost::start(testsupport::loopback_host_config());
  if (!net) fail(with_error("net host start", net.error()));
  auto broker = broker::Broker::bind(name, dir / "effects.log", std::move(*net));
  if (!broker) fail(with_error("bind broker", broker.error()));
  return broker::ServedBroker(std::move(*broker));
}

ipc::BrainClient connect_brain_retry(const std::string& name, std::chrono::milliseconds limit) {
  std::optional<ipc::BrainClient> brain;
  if (!testsupport::eventually(
          [&] {
            // A refused attempt leaves `brain` empty and its error is dropped, which makes
            // `eventually` try again.
            auto connected = ipc::BrainClient::connect(name, 1);
            if (connected) brain = std::move(*connected);
            return brain.has_value();
          },
          limit, std::chrono::milliseconds(10)))
    fail("brain could not connect");
  return std::move(*brain);
}

std::uint64_t wait_for_stream(ipc::BrainClient& brain) {
  std::uint64_t stream_id = 0;
  if (!testsupport::eventually([&] {
        auto streams = brain.net_streams();
        // Only an empty list is polled again; a failed query ends the test at once.
        if (!streams) fail(with_error("net-streams", streams.error()));
        if (!streams->empty()) stream_id = streams->front().stream_id;
        return !streams->empty();
      }))
    fail("stream never appeared at the receiver's broker");
  return stream_id;
}

void read_stream_chunks(ipc::BrainClient& brain, std::uint64_t stream_id, std::uint64_t target,
                        std::string& buffer) {
  for (;;) {
    // Checked before each read, so a target already reached returns without blocking. The stream
    // must have a cursor by now, for example from a subscription.
    auto cursor = brain.stream_cursor(stream_id);
    if (!cursor) fail("cursor set");
    if (*cursor >= target) return;
    auto event = brain.next_event();
    if (!event) fail(with_error("read event", event.error()));
    if (auto* data = event->get<ipc::BrainEvent::StreamData>()) {
      if (data->stream_id == stream_id) buffer.append(base::as_text(data->data));
    } else if (auto* eof = event->get<ipc::NetStreamEof>()) {
      if (eof->stream_id != stream_id) continue;
      if (eof->next_seq != target) {
        fail("eof before the expected chunk count — a gap the ring should have covered (next_seq " +
             std::to_string(eof->next_seq) + ", expected " + std::to_string(target) + ")");
      }
      return;
    } else if (auto* error = event->get<base::Error>()) {
      fail("broker error: " + error->message);
    }
  }
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "orv-itest-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `path_` is set only afterwards.
  if (::mkdtemp(templ.data()) == nullptr) fail("tempdir");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace orv::itest
