/*
 * Turns errno codes into Error values and gives error kinds their names. Both errno_error
 * overloads pair a kind from kind_for_errno with text from os_text.
 */
#include "base/result.hpp"

#include <cerrno>
#include <cstring>

namespace orv::base {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidData:
      return "invalid data";
    case ErrorKind::InvalidInput:
      return "invalid input";
    case ErrorKind::NotFound:
      return "not found";
    case ErrorKind::PermissionDenied:
      return "permission denied";
    case ErrorKind::UnexpectedEnd:
      return "unexpected end of file";
    case ErrorKind::WriteZero:
      return "write zero";
    case ErrorKind::TimedOut:
      return "timed out";
    case ErrorKind::Other:
      return "other";
  }
  // Reached only when kind holds a value that no case lists.
  return "other";
}

static ErrorKind kind_for_errno(int code) {
  switch (code) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case EINVAL:
      return ErrorKind::InvalidInput;
    // EIO, for example, becomes Other, but os_text still keeps its number in the message.
    default:
      return ErrorKind::Other;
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
  // ENOENT with context "open" gives NotFound and, in the C locale on Linux, "open: No such file
  // or directory (os error 2)".
  return Error{kind_for_errno(code), std::string(context) + ": " + os_text(code)};
}

}  // namespace orv::base
