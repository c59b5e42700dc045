#pragma once
// The one error type of the system and the result type every library returns.

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error_detail.hpp"

namespace orv::base {

// I/O-style error kinds; callers and tests match on the kind, people read the message.
enum class ErrorKind {
  InvalidData,
  InvalidInput,
  NotFound,
  PermissionDenied,
  UnexpectedEnd,
  WriteZero,
  TimedOut,
  Other,
};

std::string_view kind_name(ErrorKind kind);

// The message is the error's only display: what people, brains and peers read.
struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  ErrorDetail detail{};  // the typed cause, for the few callers that act on it

  friend bool operator==(const Error&, const Error&) = default;
};

template <class D>
Error with_detail(Error error, D detail) {
  error.detail = ErrorDetail(std::move(detail));
  return error;
}
// The error's detail when it is a D, else null: `if (auto* r = detail_of<Refused>(e)) ...`.
template <class D>
const D* detail_of(const Error& error) {
  return error.detail.get<D>();
}

inline Error make_error(ErrorKind kind, std::string message) { return Error{kind, std::move(message)}; }
inline Error invalid_data(std::string message) { return {ErrorKind::InvalidData, std::move(message)}; }
inline Error invalid_input(std::string message) { return {ErrorKind::InvalidInput, std::move(message)}; }
inline Error other_error(std::string message) { return {ErrorKind::Other, std::move(message)}; }

// An error from errno: the kind follows the code, the message is the OS text.
Error errno_error(int code);
// Same, with a prefix: "{context}: {os text}".
Error errno_error(int code, std::string_view context);

// Result<T>: a value or an Error. Result<void> carries only success or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, Error>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  void value() const { assert(ok()); }

  const Error& error() const& {
    assert(!ok());
    return error_;
  }
  Error&& error() && {
    assert(!ok());
    return std::move(error_);
  }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace orv::base

#define ORV_CONCAT_INNER(a, b) a##b
#define ORV_CONCAT(a, b) ORV_CONCAT_INNER(a, b)

// ORV_TRY(expr): return the error of a failed Result from the enclosing function.
#define ORV_TRY(expr)                                                                                 \
  do {                                                                                                \
    if (auto orv_try_result = (expr); !orv_try_result.ok()) return std::move(orv_try_result).error(); \
  } while (0)

// ORV_TRY_ASSIGN(lhs, expr): evaluate a Result, return its error, or move its value into lhs
// (`ORV_TRY_ASSIGN(auto text, read_file(path));`).
#define ORV_TRY_ASSIGN(lhs, expr) ORV_TRY_ASSIGN_IMPL(ORV_CONCAT(orv_try_, __LINE__), lhs, expr)
#define ORV_TRY_ASSIGN_IMPL(tmp, lhs, expr)     \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()

// Coroutine forms (co_return instead of return).
#define ORV_CO_TRY(expr)                                                                                 \
  do {                                                                                                   \
    if (auto orv_try_result = (expr); !orv_try_result.ok()) co_return std::move(orv_try_result).error(); \
  } while (0)
#define ORV_CO_TRY_ASSIGN(lhs, expr) ORV_CO_TRY_ASSIGN_IMPL(ORV_CONCAT(orv_try_, __LINE__), lhs, expr)
#define ORV_CO_TRY_ASSIGN_IMPL(tmp, lhs, expr)     \
  auto tmp = (expr);                               \
  if (!tmp.ok()) co_return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
