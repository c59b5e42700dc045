#include "term/reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/thread_priority.hpp"

namespace orv::term {

namespace {

constexpr std::array<std::uint8_t, 4> QUERY = {0x1B, '[', '6', 'n'};
constexpr std::array<std::uint8_t, 6> ANSWER = {0x1B, '[', '1', ';', '1', 'R'};

}  // namespace

void ReaderProgress::State::set_finished() {
  base::MutexLock lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

bool ReaderProgress::State::finished() const {
  base::MutexLock lock(mutex_);
  return finished_;
}

bool ReaderProgress::State::wait_finished_for(std::chrono::milliseconds limit) const {
  base::MutexLock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!finished_)
    if (changed_.wait_until(lock.native(), deadline) == std::cv_status::timeout) return finished_;
  return true;
}

bool ReaderProgress::finished() const { return state_->finished(); }

bool ReaderProgress::wait_finished_for(std::chrono::milliseconds limit) const {
  return state_->wait_finished_for(limit);
}

std::uint64_t count_dsr_queries(std::uint8_t& state, base::ByteView chunk) {
  std::uint64_t queries = 0;
  const std::uint8_t* p = chunk.data();
  const std::uint8_t* end = p + chunk.size();
  while (p < end) {
    if (state == 0) {
      // Outside a query only an ESC matters; most output has none, so skip to the next one.
      const void* esc = std::memchr(p, QUERY[0], static_cast<std::size_t>(end - p));
      if (esc == nullptr) break;
      p = static_cast<const std::uint8_t*>(esc);
    }
    std::uint8_t b = *p++;
    if (b == QUERY[state]) {
      if (++state == QUERY.size()) {
        ++queries;
        state = 0;
      }
    } else {
      state = b == QUERY[0] ? 1 : 0;
    }
  }
  return queries;
}

void pty_reader_loop(PtyReader& reader, PtyWriter& writer, const OutputSink& sink) {
  std::array<std::uint8_t, READ_BUFFER_SIZE> buf;
  std::uint8_t state = 0;
  for (;;) {
    auto n = reader.read(buf);
    if (!n.ok() || *n == 0) return;
    // The terminal hands out at most a few KiB per read. What it already holds goes into the
    // same chunk, up to the buffer, so a fast program costs the sink (and every subscriber
    // behind it) one call per full buffer rather than per read; a slow one is not delayed.
    std::size_t filled = *n;
    while (filled < buf.size()) {
      std::size_t ready = std::min(reader.available(), buf.size() - filled);
      if (ready == 0) break;
      auto more = reader.read(std::span<std::uint8_t>(buf.data() + filled, ready));
      if (!more.ok() || *more == 0) break;
      filled += *more;
    }
    base::ByteView chunk(buf.data(), filled);
    if (std::uint64_t queries = count_dsr_queries(state, chunk); queries > 0)
      writer.write_repeated(ANSWER, queries);
    sink(chunk);
  }
}

ReaderHandle spawn_reader_thread(PtyReader reader, std::shared_ptr<PtyWriter> writer, OutputSink sink) {
  auto state = std::make_shared<ReaderProgress::State>();
  std::shared_ptr<PtyStop> stop = reader.stop_handle();
  base::OwnedThread thread(
      [reader = std::move(reader), writer = std::move(writer), sink = std::move(sink), state]() mutable {
        // A program that writes without pause keeps this thread busy; commands come first.
        (void)platform::lower_thread_priority(platform::BULK_THREAD_NICE);
        pty_reader_loop(reader, *writer, sink);
        // Drop what the thread holds before saying it has finished.
        { PtyReader gone = std::move(reader); }
        writer.reset();
        sink = nullptr;
        state->set_finished();
      },
      [stop = std::move(stop)] { stop->raise(); });
  return ReaderHandle(ReaderProgress(std::move(state)), std::move(thread));
}

base::Result<ReaderHandle> start_reader(PtySession& session, OutputSink sink) {
  auto reader = session.take_reader();
  if (!reader.ok()) return std::move(reader).error();
  return spawn_reader_thread(std::move(*reader), session.writer_handle(), std::move(sink));
}

}  // namespace orv::term
