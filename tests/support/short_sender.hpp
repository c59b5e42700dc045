#pragma once
// Brains that stop one byte short of a frame, for tests of how a broker holds frames still
// arriving: each sends from a thread of its own, since its write waits while the broker does not
// read, and a test of "sessions" requests completes them one at a time as the broker lets them
// in.
//
//   const std::string request = testsupport::sessions_request(FRAME);
//   const auto bytes = base::as_bytes(request);
//   std::vector<std::unique_ptr<testsupport::ShortSender>> senders;
//   senders.push_back(std::make_unique<testsupport::ShortSender>(raw(), bytes.first(bytes.size() - 1)));
//   ASSERT_NO_FATAL_FAILURE(testsupport::serve_in_turn(senders, bytes.last(1)));

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "ipc/codec.hpp"
#include "ipc/transport.hpp"
#include "platform/fd_io.hpp"
#include "platform/local_socket.hpp"
#include "support/eventually.hpp"

namespace orv::testsupport {

// A "sessions" request whose frame, its length included, is `frame` bytes.
inline std::string sessions_request(std::size_t frame) {
  const std::size_t length = frame - 4;
  const std::string head = R"({"protocol_version":1,"kind":"sessions","payload":")";
  const std::string tail = "\"}";
  std::string body = head + std::string(length - head.size() - tail.size(), 'x') + tail;
  std::string start{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 8), static_cast<char>(length)};
  return start + body;
}

// A connection that said hello (`said_hello`; a failed hello fails the calling test) and sends
// `all_but_last` from a thread of its own; `done` once all of that went out. Going, it ends the
// write the broker does not read.
struct ShortSender {
  ShortSender(platform::LocalStream s, base::ByteView all_but_last) : stream(std::move(s)) {
    said_hello = ipc::send_hello(stream, ipc::Role::Brain).ok();
    EXPECT_TRUE(said_hello);
    thread = std::thread([this, all_but_last] {
      if (platform::write_all(stream.fd(), all_but_last).ok()) done = true;
    });
  }
  ~ShortSender() {
    if (stream.valid()) stream.shutdown();
    if (thread.joinable()) thread.join();
  }
  ShortSender(const ShortSender&) = delete;
  ShortSender& operator=(const ShortSender&) = delete;

  platform::LocalStream stream;
  bool said_hello = false;
  std::atomic<bool> done{false};
  std::thread thread;
};

// How many of `senders` sent all but their last byte.
inline int count_done(const std::vector<std::unique_ptr<ShortSender>>& senders) {
  int n = 0;
  for (const auto& s : senders) n += s->done ? 1 : 0;
  return n;
}

// A frame that completes is served and gives its room back to one that waits, until all are:
// each turn sends `last` for a sender that sent all the rest, and that sender's "sessions-reply"
// must come. A sender served is closed.
inline void serve_in_turn(const std::vector<std::unique_ptr<ShortSender>>& senders, base::ByteView last) {
  for (std::size_t answered = 0; answered < senders.size(); ++answered) {
    ShortSender* ready = nullptr;
    ASSERT_TRUE(eventually([&] {
      for (const auto& s : senders)
        if (s->done && s->stream.valid()) ready = s.get();
      return ready != nullptr;
    })) << answered
        << " answered, the others left waiting";
    ASSERT_TRUE(platform::write_all(ready->stream.fd(), last).ok());
    auto reply = ipc::read_frame(ready->stream);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->kind, "sessions-reply");
    ready->thread.join();
    ready->stream = platform::LocalStream();
  }
}

}  // namespace orv::testsupport
