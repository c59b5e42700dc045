/*
 * Holds back input that arrives while the window is open, then moves it to the input queue in
 * arrival order. An append copies the bytes into one buffer and records which range belongs to
 * which verdict; the closing loop takes whole batches, sends them and settles their verdicts,
 * while a waiter whose deadline passes cuts its own range back out. The cell's mutex decides
 * between those two: whichever removes the entry first owes the answer.
 */
#include "broker/translation/capture_window.hpp"

#include <algorithm>
#include <utility>

namespace orv::broker::translation {
namespace {

using Clock = std::chrono::steady_clock;

void settle_all(std::vector<std::shared_ptr<HeldVerdict>>& owed, base::OfferResult result) {
  for (auto& verdict : owed) verdict->settle(result);
  owed.clear();
}

void settle_all(std::vector<CaptureBuffer::Owed>& owed, base::OfferResult result) {
  for (auto& item : owed) item.verdict->settle(result);
  owed.clear();
}

}  // namespace

void HeldVerdict::settle(base::OfferResult result) {
  {
    // The lock ends before the notify, so the caller needs its own reference to the verdict: a
    // woken waiter may drop its own at once.
    base::MutexLock lock(mutex_);
    if (result_) return;
    result_ = result;
  }
  settled_.notify_all();
}

base::OfferResult HeldVerdict::wait() {
  base::MutexLock lock(mutex_);
  while (!result_) settled_.wait(lock.native());
  return *result_;
}

std::optional<base::OfferResult> HeldVerdict::wait_until(Clock::time_point until) {
  base::MutexLock lock(mutex_);
  while (!result_)
    if (settled_.wait_until(lock.native(), until) == std::cv_status::timeout) break;
  // Read after a timeout too, so an answer that arrives just as the wait expires is still
  // returned.
  return result_;
}

void CaptureBuffer::open() {
  window_open = true;
  bytes.clear();
  settle_all(owed, base::OfferResult::Full);
}

CaptureResult CaptureBuffer::append(base::ByteView data, std::shared_ptr<HeldVerdict> verdict) {
  if (!window_open) return CaptureResult::NotOpen;
  // The first test keeps the subtraction from wrapping. With a limit of 10 and 7 bytes held, 3
  // more fit, but 4 are refused because 7 > 6.
  if (data.size() > limit || bytes.size() > limit - data.size()) return CaptureResult::Full;
  if (verdict && owed.size() >= max_owed) return CaptureResult::Full;
  // Recorded before the insert, while the buffer's size is still the offset where this input will
  // start.
  if (verdict) owed.push_back(Owed{std::move(verdict), bytes.size(), data.size()});
  bytes.insert(bytes.end(), data.begin(), data.end());
  return CaptureResult::Held;
}

std::optional<CaptureBatch> CaptureBuffer::take(bool close) {
  if (close) window_open = false;
  // Both are checked because an owed input of zero bytes leaves `bytes` empty yet still needs its
  // answer.
  if (bytes.empty() && owed.empty()) {
    window_open = false;
    return std::nullopt;
  }
  CaptureBatch batch;
  batch.bytes = std::exchange(bytes, {});
  for (auto& item : owed) {
    batch.owed_by = std::min(batch.owed_by, item.verdict->deadline);
    batch.owed.push_back(std::move(item.verdict));
  }
  owed.clear();
  return batch;
}

bool CaptureBuffer::withdraw(const HeldVerdict* verdict) {
  auto it =
      std::find_if(owed.begin(), owed.end(), [&](const Owed& item) { return item.verdict.get() == verdict; });
  if (it == owed.end()) return false;
  const auto begin = static_cast<std::ptrdiff_t>(it->begin);
  const std::size_t size = it->size;
  bytes.erase(bytes.begin() + begin, bytes.begin() + begin + static_cast<std::ptrdiff_t>(size));
  // Entries stand in buffer order, so only later ones move. Taking out begin 4, size 3 shifts the
  // next from 7 to 4.
  for (auto later = it + 1; later != owed.end(); ++later) later->begin -= size;
  owed.erase(it);
  return true;
}

CaptureCell::CaptureCell(std::size_t limit, std::size_t max_owed) : limit_(limit) {
  buffer_.limit = limit;
  buffer_.max_owed = max_owed;
}

CaptureCell::~CaptureCell() {
  base::MutexLock lock(mutex_);
  settle_all(buffer_.owed, base::OfferResult::Closed);
}

void CaptureCell::open() {
  base::MutexLock lock(mutex_);
  buffer_.open();
}

CaptureResult CaptureCell::append(base::ByteView data, std::shared_ptr<HeldVerdict> verdict) {
  base::MutexLock lock(mutex_);
  return buffer_.append(data, std::move(verdict));
}

std::optional<CaptureBatch> CaptureCell::take(bool close) {
  base::MutexLock lock(mutex_);
  return buffer_.take(close);
}

bool CaptureCell::withdraw(const HeldVerdict* verdict) {
  base::MutexLock lock(mutex_);
  return buffer_.withdraw(verdict);
}

bool CaptureCell::window_open() const {
  base::MutexLock lock(mutex_);
  return buffer_.window_open;
}

base::Bytes CaptureCell::held() const {
  base::MutexLock lock(mutex_);
  return buffer_.bytes;
}

void close_capture_window(CaptureCell& capture, InputQueue& queue, Clock::time_point deadline,
                          std::stop_token stop) {
  std::optional<base::OfferResult> refusal;
  for (;;) {
    // The session ends: what is still held will never be typed.
    if (stop.stop_requested()) refusal = base::OfferResult::Closed;
    // Until a refusal the window stays open during the send, and the next pass picks up what
    // arrived meanwhile. After one, this take also shuts the window, so the pass after it finds
    // nothing and returns.
    std::optional<CaptureBatch> held = capture.take(refusal.has_value());
    if (!held) return;
    base::OfferResult result =
        refusal ? *refusal
                : send_input_until(queue, std::move(held->bytes), std::min(deadline, held->owed_by), stop);
    if (result == base::OfferResult::Full && stop.stop_requested()) result = base::OfferResult::Closed;
    settle_all(held->owed, result);
    if (result != base::OfferResult::Accepted) refusal = result;
  }
}

base::OfferResult await_held(const HeldInput& delivery, CaptureCell* capture) {
  if (!delivery.held) return delivery.now;
  if (auto answer = delivery.held->wait_until(delivery.held->deadline)) return *answer;
  // False means the entry has already left the buffer, so whoever removed it settles the verdict
  // and the final wait relies on that.
  if (capture && capture->withdraw(delivery.held.get())) {
    delivery.held->settle(base::OfferResult::Full);
    return base::OfferResult::Full;
  }
  return delivery.held->wait();
}

}  // namespace orv::broker::translation
