/*
 * Ends the held thread through one routine, shared by move assignment and the destructor.
 */
#include "base/owned_thread.hpp"

namespace orv::base {

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    wake_ = std::move(other.wake_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void OwnedThread::stop_and_join() noexcept {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // The stop request comes first, so a body woken here finds it already made.
  if (wake_) wake_();
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

}  // namespace orv::base
