#pragma once
// A pipe that a thread of its own fills with a text and then closes, as a child writes its
// output, so the code under test may read more than a pipe holds. The test takes the read end;
// the feed joins its thread when it goes, or at join(), once the text is written or the read end
// is closed.
//
//   testsupport::PipeFeed feed(output);
//   ASSERT_TRUE(feed.read.valid());
//   reader_loop(std::move(feed.read));
//   feed.join();

#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>
#include <utility>

#include "platform/fd.hpp"
#include "support/pipe_ends.hpp"

namespace orv::testsupport {

class PipeFeed {
 public:
  // A pipe that cannot be made fails the calling test and leaves `read` empty.
  explicit PipeFeed(std::string text) {
    PipeEnds ends = make_pipe();
    if (!ends.read.valid() || !ends.write.valid()) return;
    read = std::move(ends.read);
    writer_ = std::thread([write_end = std::move(ends.write), text = std::move(text)] {
      std::size_t at = 0;
      while (at < text.size()) {
        ssize_t n = ::write(write_end.get(), text.data() + at, text.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    });
  }
  // A read end the test still holds closes first, so a write that nobody reads ends.
  ~PipeFeed() {
    read.reset();
    join();
  }
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;

  void join() {
    if (writer_.joinable()) writer_.join();
  }

  platform::Fd read;

 private:
  std::thread writer_;
};

}  // namespace orv::testsupport
