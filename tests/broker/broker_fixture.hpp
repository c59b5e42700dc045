#pragma once
// A real broker on a fresh local socket, brains connected to it, and bounded waits for events.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "broker/broker.hpp"
#include "broker/served_broker.hpp"
#include "ipc/brain.hpp"
#include "ipc/codec.hpp"
#include "ipc/transport.hpp"
#include "platform/env.hpp"
#include "support/brain_connect.hpp"
#include "support/eventually.hpp"

namespace orv::broker::testing {

using namespace std::chrono_literals;

inline std::string fresh_socket_name() {
  static std::atomic<int> counter{0};
  return "orv-broker-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

class BrokerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orv-broker-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    platform::env_set("ORV_HOME", dir_.c_str());
    platform::env_set("ORV_NTP_SERVER", "off");
    name_ = fresh_socket_name();
    auto bound = Broker::bind(name_, dir_ / "effects.log", nullptr);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    broker_ = broker::ServedBroker(*bound);
  }
  // The broker ends before its data root goes.
  void TearDown() override {
    broker_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A connected brain whose reads give up after `read_bound`, so a missing event fails.
  ipc::BrainClient brain(std::chrono::milliseconds read_bound = READ_BOUND) {
    return testsupport::connect_brain(name_, read_bound);
  }

  // A raw connection that has not sent its hello.
  platform::LocalStream raw(std::chrono::milliseconds read_bound = READ_BOUND) {
    std::optional<platform::LocalStream> stream;
    if (!testsupport::eventually(
            [&] {
              auto connected = ipc::transport::connect(name_);
              if (connected.ok()) stream = std::move(connected).value();
              return stream.has_value();
            },
            testsupport::PEER_DEADLINE, 10ms)) {
      ADD_FAILURE() << "could not connect";
      std::abort();
    }
    EXPECT_TRUE(stream->set_receive_timeout(read_bound).ok());
    return std::move(*stream);
  }

  // How long a read waits for the broker's next event before the test fails.
  static constexpr std::chrono::milliseconds READ_BOUND = 30s;

  std::filesystem::path dir_;
  std::string name_;
  broker::ServedBroker broker_;
};

// Reads raw envelopes until one of `kind`; fails the test on a read error.
inline ipc::Envelope read_until_kind(ipc::BrainClient& brain, std::string_view kind) {
  for (int i = 0; i < 100000; ++i) {
    auto envelope = brain.read_envelope(std::nullopt);
    if (!envelope.ok()) {
      ADD_FAILURE() << "waiting for " << kind << ": " << envelope.error().message;
      return {};
    }
    if (envelope->kind == kind) return *envelope;
  }
  ADD_FAILURE() << "no " << kind;
  return {};
}

// Events (after the cursor rules) until `pick` accepts one; fails the test on an error.
template <class Pick>
ipc::BrainEvent next_matching(ipc::BrainClient& brain, Pick&& pick) {
  for (int i = 0; i < 100000; ++i) {
    auto event = brain.next_event();
    if (!event.ok()) {
      ADD_FAILURE() << "event read failed: " << event.error().message;
      return ipc::BrainEvent{base::other_error("read failed: " + event.error().message)};
    }
    if (pick(*event)) return std::move(event).value();
  }
  ADD_FAILURE() << "no matching event";
  return ipc::BrainEvent{base::other_error("none")};
}

template <class T>
T next_of(ipc::BrainClient& brain) {
  ipc::BrainEvent event =
      next_matching(brain, [](const ipc::BrainEvent& e) { return e.is<T>() || e.is<base::Error>(); });
  if constexpr (std::is_same_v<T, base::Error>) return *event.template get<T>();
  if (const auto* error = event.get<base::Error>()) {
    ADD_FAILURE() << "error event: " << error->message;
    return T{};
  }
  return *event.template get<T>();
}

inline std::string next_error(ipc::BrainClient& brain) { return next_of<base::Error>(brain).message; }

// Every event read until `done` accepts one (that one included); a read error fails the test.
template <class Done>
std::vector<ipc::BrainEvent> read_until(ipc::BrainClient& brain, Done&& done) {
  std::vector<ipc::BrainEvent> events;
  for (int i = 0; i < 100000; ++i) {
    auto event = brain.next_event();
    if (!event.ok()) {
      ADD_FAILURE() << "event read failed: " << event.error().message;
      return events;
    }
    events.push_back(std::move(event).value());
    if (done(events.back())) return events;
  }
  ADD_FAILURE() << "no matching event";
  return events;
}

template <class T>
const T* find_event(const std::vector<ipc::BrainEvent>& events) {
  for (const auto& e : events)
    if (const auto* found = e.get<T>()) return found;
  return nullptr;
}

inline std::string output_text(const std::vector<ipc::BrainEvent>& events) {
  std::string out;
  for (const auto& e : events)
    if (const auto* o = e.get<ipc::BrainEvent::Output>()) out.append(o->data.begin(), o->data.end());
  return out;
}

inline base::Json spawn_payload(const std::string& script, std::uint16_t rows = 24, std::uint16_t cols = 80) {
  return base::Json{
      {"program", "sh"}, {"args", base::Json::array({"-c", script})}, {"rows", rows}, {"cols", cols}};
}

inline base::Json subscribe_payload(std::uint64_t id, std::uint64_t from, const char* intent,
                                    std::optional<std::string> by = std::nullopt) {
  base::Json j{{"session_id", id}, {"from_seq", from}, {"intent", intent}};
  if (by) j["by"] = *by;
  return j;
}

inline std::uint64_t spawn(ipc::BrainClient& brain, const std::string& script) {
  EXPECT_TRUE(brain.send_request("spawn", spawn_payload(script)).ok());
  return next_of<ipc::Spawned>(brain).session_id;
}

}  // namespace orv::broker::testing
