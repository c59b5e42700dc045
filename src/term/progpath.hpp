#pragma once
// Program resolution: the program name of a "spawn" request becomes the executable actually
// started and the arguments that go before the request's own. A bare name is looked up in the
// PATH directories with the PATHEXT extensions; batch files start through "cmd.exe", PowerShell
// scripts through "powershell.exe", everything else directly.
//
// On this platform PATH is split at ":", PATHEXT takes part only when it is set, only "/"
// separates directories ("\" is an ordinary file-name byte here), and a candidate counts only
// when it is an executable regular file. The search itself is a pure function over its inputs
// and a file test.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::term {

enum class MatchKind { Exe, Batch, PowerShell, NotFound };

struct ProgramMatch {
  MatchKind kind = MatchKind::NotFound;
  std::string path;  // empty for NotFound

  friend bool operator==(const ProgramMatch&, const ProgramMatch&) = default;
};

struct ResolvedProgram {
  std::string executable;
  std::vector<std::string> prefix_args;

  friend bool operator==(const ResolvedProgram&, const ResolvedProgram&) = default;
};

inline constexpr std::string_view DEFAULT_PATHEXT = ".COM;.EXE;.BAT;.CMD";

// Whether a path names a file that may be started.
using FileTest = std::function<bool(const std::string& path)>;

// The text after the last "/", or the whole name.
std::string base_name(std::string_view name);
// The text before the last "/" ("" when it is the first character), none without one.
std::optional<std::string> dir_name(std::string_view name);
// The lower-cased text after the last "." of the base name, unless that dot is its first
// character; none without such a dot ("" when the dot ends the name).
std::optional<std::string> extension_of(std::string_view name);

// "cmd"/"bat" -> Batch, "ps1" -> PowerShell, anything else -> Exe; `extension` is lower case.
ProgramMatch classify_extension(std::string path, std::string_view extension);

ProgramMatch search_program(std::string_view name, const std::vector<std::string>& path_dirs,
                            const std::vector<std::string>& pathext, const FileTest& is_file);

// How a match is started; NotFound starts `name` unchanged.
ResolvedProgram launch_of(const ProgramMatch& match, std::string_view name);

// Splits a PATH value at ":", keeping order and empty entries.
std::vector<std::string> split_path_list(std::string_view value);
// Splits a PATHEXT value at ";", trims blanks, drops empty parts, puts "." in front where missing.
std::vector<std::string> parse_pathext(std::string_view value);

// From the environment, read afresh each time: PATH unset gives no directories; PATHEXT unset
// gives none, set but not UTF-8 gives DEFAULT_PATHEXT.
std::vector<std::string> path_dirs();
std::vector<std::string> pathext_list();

// search_program over the environment and the file system, then launch_of. Never fails: a name
// that cannot be found is passed on unchanged and fails when it is started.
ResolvedProgram resolve_program(std::string_view name);

}  // namespace orv::term
