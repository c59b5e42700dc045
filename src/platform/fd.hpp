#pragma once
// An owning file descriptor: closed exactly once, on destruction or reset.

#include <utility>

#include "base/result.hpp"

namespace orv::platform {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (EINTR is not retried: on Linux the descriptor is gone anyway).
  void reset(int fd = -1);

  // A second descriptor for the same open file description, close-on-exec.
  base::Result<Fd> duplicate() const;

 private:
  int fd_ = -1;
};

}  // namespace orv::platform
