#include "base/result.hpp"

#include <cerrno>
#include <cstring>

namespace orv::base {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid_data: return "invalid data";
    case ErrorKind::invalid_input: return "invalid input";
    case ErrorKind::not_found: return "not found";
    case ErrorKind::permission_denied: return "permission denied";
    case ErrorKind::unexpected_end: return "unexpected end of file";
    case ErrorKind::write_zero: return "write zero";
    case ErrorKind::timed_out: return "timed out";
    case ErrorKind::other: return "other";
  }
  return "other";
}

static ErrorKind kind_for_errno(int code) {
  switch (code) {
    case ENOENT: return ErrorKind::not_found;
    case EACCES:
    case EPERM: return ErrorKind::permission_denied;
    case ETIMEDOUT: return ErrorKind::timed_out;
    case EINVAL: return ErrorKind::invalid_input;
    default: return ErrorKind::other;
  }
}

static std::string os_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

Error errno_error(int code) { return Error{kind_for_errno(code), os_text(code)}; }

Error errno_error(int code, std::string_view context) {
  return Error{kind_for_errno(code), std::string(context) + ": " + os_text(code)};
}

}  // namespace orv::base
