/*
 * Turns a program name into the executable to start and the arguments that precede the caller's.
 * The environment lists and a file test go into search_program, whose match launch_of turns into a
 * direct start or one through an interpreter. A name with an extension is classified as it stands,
 * without a search. Other names are tried with the PATHEXT entries first and bare afterwards, in
 * their own directory if they have one, else in the PATH directories.
 */
#include "term/progpath.hpp"

#include <cstdlib>

#include "base/utf8.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace orv::term {

namespace {

// Changes A to Z only, so other bytes, those of multi-byte characters included, stay as they are
// and the locale plays no part.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string join(const std::string& dir, const std::string& file) {
  // An empty PATH entry yields the bare file name, a path relative to the current directory.
  if (dir.empty()) return file;
  if (dir.back() == '/') return dir + file;
  return dir + "/" + file;
}

// The candidate's own extension: after the last "." of its file name, none when that dot starts
// the file name; "" when it has none.
std::string candidate_extension(const std::string& candidate) {
  std::string file = base_name(candidate);
  std::size_t dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  // Read lossily, as a file name is when it is not text.
  return ascii_lower(base::utf8_lossy(base::as_bytes(std::string_view(file).substr(dot + 1))));
}

}  // namespace

std::string base_name(std::string_view name) {
  std::size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::optional<std::string> dir_name(std::string_view name) {
  std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(0, slash));
}

std::optional<std::string> extension_of(std::string_view name) {
  std::string base = base_name(name);
  std::size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return ascii_lower(std::string_view(base).substr(dot + 1));
}

ProgramMatch classify_extension(std::string path, std::string_view extension) {
  if (extension == "cmd" || extension == "bat") return {MatchKind::Batch, std::move(path)};
  if (extension == "ps1") return {MatchKind::PowerShell, std::move(path)};
  return {MatchKind::Exe, std::move(path)};
}

ProgramMatch search_program(std::string_view name, const std::vector<std::string>& path_dirs,
                            const std::vector<std::string>& pathext, const FileTest& is_file) {
  // The file test is not run here: "python3.11" has the extension "11" and comes back as Exe under
  // that same name. A name ending in a dot also stops here, since an empty extension is still a
  // value.
  if (auto ext = extension_of(name)) return classify_extension(std::string(name), *ext);

  const std::string base = base_name(name);
  const std::optional<std::string> dir = dir_name(name);
  // A name right under the root has the empty directory part, which still means "/".
  const std::vector<std::string> search =
      dir ? std::vector<std::string>{dir->empty() ? std::string("/") : *dir} : path_dirs;
  for (const auto& d : search) {
    // Extensions are the inner loop, so the directory order counts first: with /a and /b and the
    // entries .EXE and .BAT, /a/x.BAT wins over /b/x.EXE.
    for (const auto& entry : pathext) {
      std::string candidate = join(d, base + entry);
      if (is_file(candidate)) {
        // Taken before the candidate is moved away, and from the whole file name rather than the
        // entry, so ".BAT" is compared as "bat".
        std::string ext = candidate_extension(candidate);
        return classify_extension(std::move(candidate), ext);
      }
    }
  }

  // A name with a directory part never falls back to PATH; after the extensions, only the exact
  // path is tried.
  if (dir) {
    if (is_file(std::string(name))) return {MatchKind::Exe, std::string(name)};
    return {MatchKind::NotFound, {}};
  }
  // The bare name gets its own pass after all directories were tried with extensions, so /b/x.EXE
  // wins over an earlier /a/x.
  for (const auto& d : path_dirs) {
    std::string candidate = join(d, base);
    if (is_file(candidate)) return {MatchKind::Exe, std::move(candidate)};
  }
  return {MatchKind::NotFound, {}};
}

ResolvedProgram launch_of(const ProgramMatch& match, std::string_view name) {
  switch (match.kind) {
    case MatchKind::Exe:
      return {match.path, {}};
    case MatchKind::Batch:
      // The caller's arguments are appended after these, so "build.bat" with "all" runs as cmd.exe
      // /d /c build.bat all.
      return {"cmd.exe", {"/d", "/c", match.path}};
    case MatchKind::PowerShell:
      return {"powershell.exe", {"-NoProfile", "-File", match.path}};
    case MatchKind::NotFound:
      break;
  }
  return {std::string(name), {}};
}

std::vector<std::string> split_path_list(std::string_view value) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = value.find(':', start);
    // Each pass adds an entry, even an empty one: "/a::/b" gives "/a", "" and "/b", and an empty
    // value gives one empty entry.
    dirs.emplace_back(
        value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return dirs;
}

std::vector<std::string> parse_pathext(std::string_view value) {
  std::vector<std::string> exts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = value.find(';', start);
    std::string_view part =
        value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const char* blanks = " \t\n\v\f\r";
    std::size_t first = part.find_first_not_of(blanks);
    if (first != std::string_view::npos) {
      // The part has a non-blank character by now, so the second search finds one as well; " bat "
      // has first 1 and last 3, giving "bat" and then ".bat".
      part = part.substr(first, part.find_last_not_of(blanks) - first + 1);
      exts.push_back(part.starts_with('.') ? std::string(part) : "." + std::string(part));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return exts;
}

std::vector<std::string> path_dirs() {
  const auto value = platform::env_raw("PATH");
  if (!value) return {};
  return split_path_list(*value);
}

std::vector<std::string> pathext_list() {
  const auto value = platform::env_raw("PATHEXT");
  // With no entries the extension pass of search_program tests nothing, and only bare names are
  // tried.
  if (!value) return {};
  if (!base::is_valid_utf8(*value)) return parse_pathext(DEFAULT_PATHEXT);
  return parse_pathext(*value);
}

ResolvedProgram resolve_program(std::string_view name) {
  return launch_of(search_program(name, path_dirs(), pathext_list(), platform::is_executable_file), name);
}

}  // namespace orv::term
