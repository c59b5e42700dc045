#pragma once
// Programs that write and exit at once, each with the output it leaves, as the terminal hands it
// out (a newline becomes CR LF): the cases of tests that no byte a program wrote is lost however
// fast it ends, from the terminal's reader up to a session's spawner.

#include <string>
#include <vector>

namespace orv::testsupport {

struct ShortProgram {
  std::string program;
  std::vector<std::string> args;
  std::string expected;  // as the terminal hands it out
};

inline std::vector<ShortProgram> short_programs() {
  return {
      {"echo", {"hello-short"}, "hello-short\r\n"},
      {"printf", {"no-newline"}, "no-newline"},
      {"sh", {"-c", "echo hello-short"}, "hello-short\r\n"},
      {"sh", {"-c", "head -c 102400 /dev/zero | tr '\\0' x"}, std::string(102400, 'x')},
  };
}

}  // namespace orv::testsupport
