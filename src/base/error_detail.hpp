#pragma once
// The typed detail an error may carry besides its kind and message, for the few callers that
// act on the cause (a pairing refusal and its retry hint, the step of an endpoint or a terminal
// that failed). Any plain record with == can be a detail; the library that fails owns its
// record, so this layer knows none of them. People read the message, never the detail.

#include <memory>
#include <utility>

namespace orv::base {

class ErrorDetail {
 public:
  ErrorDetail() = default;
  template <class D>
  explicit ErrorDetail(D value)
      : value_(std::make_shared<const D>(std::move(value))), tag_(&TAG<D>), equal_(&equal<D>) {}

  // The detail when it is a D, else null.
  template <class D>
  const D* get() const {
    return tag_ == &TAG<D> ? static_cast<const D*>(value_.get()) : nullptr;
  }

  friend bool operator==(const ErrorDetail& a, const ErrorDetail& b) {
    if (a.tag_ != b.tag_) return false;
    return !a.value_ || a.equal_(a.value_.get(), b.value_.get());
  }

 private:
  // One address per record type tells the types apart without run-time type information.
  template <class D>
  static constexpr char TAG = 0;
  template <class D>
  static bool equal(const void* a, const void* b) {
    return *static_cast<const D*>(a) == *static_cast<const D*>(b);
  }

  std::shared_ptr<const void> value_;
  const char* tag_ = nullptr;
  bool (*equal_)(const void*, const void*) = nullptr;
};

}  // namespace orv::base
