/*
 * Checks how a program name becomes something to start, first as a pure search and then against
 * real files. The table tests pass the directories, the extensions and the file check as
 * arguments, so they need neither the environment nor the disk. search_program yields a match, and
 * launch_of turns it into an executable with leading arguments. The last test goes through
 * resolve_program, whose answer depends on PATH, PATHEXT and file modes, so it changes the
 * process's environment under guards that restore it.
 */
#include "term/progpath.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace orv::term {
namespace {

namespace fs = std::filesystem;

// Order and case both matter: a candidate is the name with the entry appended as written, and the
// first hit in a directory wins.
const std::vector<std::string> DEFAULT_EXT = {".COM", ".EXE", ".BAT", ".CMD"};

// One search with its whole world: `files` holds every path that counts as a file. It is compared
// by exact string, so an entry must be spelled as the search builds it, slashes and case included.
struct Case {
  const char* what;
  std::string name;
  std::vector<std::string> path;
  std::vector<std::string> pathext;
  std::set<std::string> files;
  ProgramMatch want;
  ResolvedProgram launch;
};

// For `build` with only /d/build.CMD present, .COM, .EXE and .BAT miss before .CMD hits; the Batch
// match then launches as cmd.exe /d /c /d/build.CMD, where the first /d is a switch of cmd.exe and
// not the directory.
TEST(ProgramResolution, SearchTable) {
  // Rows that expect a match from an empty file set show that a name with its own extension is
  // classified without a file check. Some rows list a decoy, such as the relative init.EXE beside
  // /init.EXE, which a search that lost the root slash would hit.
  const std::vector<Case> cases = {
      {"candidate keeps the entry's case; first directory with a match wins",
       "notepad",
       {"/a", "/d", "/e"},
       DEFAULT_EXT,
       {"/d/notepad.EXE", "/e/notepad.EXE"},
       {MatchKind::Exe, "/d/notepad.EXE"},
       {"/d/notepad.EXE", {}}},
      {".EXE comes before .CMD",
       "build",
       {"/d"},
       DEFAULT_EXT,
       {"/d/build.EXE", "/d/build.CMD"},
       {MatchKind::Exe, "/d/build.EXE"},
       {"/d/build.EXE", {}}},
      {"a batch file starts through cmd.exe",
       "build",
       {"/d"},
       DEFAULT_EXT,
       {"/d/build.CMD"},
       {MatchKind::Batch, "/d/build.CMD"},
       {"cmd.exe", {"/d", "/c", "/d/build.CMD"}}},
      {"an earlier directory wins over a better extension later",
       "x",
       {"/a", "/b"},
       DEFAULT_EXT,
       {"/a/x.CMD", "/b/x.EXE"},
       {MatchKind::Batch, "/a/x.CMD"},
       {"cmd.exe", {"/d", "/c", "/a/x.CMD"}}},
      {"a script with an extension is not searched for",
       "deploy.ps1",
       {"/d"},
       DEFAULT_EXT,
       {},
       {MatchKind::PowerShell, "deploy.ps1"},
       {"powershell.exe", {"-NoProfile", "-File", "deploy.ps1"}}},
      {"extensions compare after lowercasing",
       "Tool.CMD",
       {"/d"},
       DEFAULT_EXT,
       {},
       {MatchKind::Batch, "Tool.CMD"},
       {"cmd.exe", {"/d", "/c", "Tool.CMD"}}},
      {"a trailing dot is the empty extension",
       "tool.",
       {"/d"},
       DEFAULT_EXT,
       {"/d/tool.EXE"},
       {MatchKind::Exe, "tool."},
       {"tool.", {}}},
      {"a leading dot is no extension",
       ".profile",
       {"/d"},
       DEFAULT_EXT,
       {"/d/.profile.EXE"},
       {MatchKind::Exe, "/d/.profile.EXE"},
       {"/d/.profile.EXE", {}}},
      {"a directory part is the only place searched",
       "/tools/run",
       {"/a"},
       DEFAULT_EXT,
       {"/a/run.EXE", "/tools/run.BAT"},
       {MatchKind::Batch, "/tools/run.BAT"},
       {"cmd.exe", {"/d", "/c", "/tools/run.BAT"}}},
      {"a directory part without a match falls back to the name itself",
       "/tools/run",
       {"/a"},
       DEFAULT_EXT,
       {"/a/run.EXE", "/tools/run"},
       {MatchKind::Exe, "/tools/run"},
       {"/tools/run", {}}},
      {"a directory part with nothing there is not found",
       "/tools/run",
       {"/a"},
       DEFAULT_EXT,
       {"/a/run.EXE", "/a/run"},
       {MatchKind::NotFound, ""},
       {"/tools/run", {}}},
      {"dots in the directory part never count",
       "/opt.d/run",
       {},
       DEFAULT_EXT,
       {"/opt.d/run.COM"},
       {MatchKind::Exe, "/opt.d/run.COM"},
       {"/opt.d/run.COM", {}}},
      {"a name right under the root is searched there",
       "/init",
       {"/a"},
       DEFAULT_EXT,
       {"/init.EXE", "init.EXE"},
       {MatchKind::Exe, "/init.EXE"},
       {"/init.EXE", {}}},
      {"an extensionless file in PATH after no PATHEXT match",
       "tool",
       {"/d", "/e"},
       DEFAULT_EXT,
       {"/e/tool"},
       {MatchKind::Exe, "/e/tool"},
       {"/e/tool", {}}},
      {"without PATHEXT a bare name is found as it is",
       "sh",
       {"/usr/local/bin", "/usr/bin"},
       {},
       {"/usr/bin/sh"},
       {MatchKind::Exe, "/usr/bin/sh"},
       {"/usr/bin/sh", {}}},
      {"a directory entry with a trailing slash joins once",
       "sh",
       {"/bin/"},
       {},
       {"/bin/sh"},
       {MatchKind::Exe, "/bin/sh"},
       {"/bin/sh", {}}},
      {"an empty PATH entry is the current directory",
       "tool",
       {"", "/d"},
       {},
       {"tool", "/d/tool"},
       {MatchKind::Exe, "tool"},
       {"tool", {}}},
      {"no PATH means not found and the name starts unchanged",
       "notepad",
       {},
       DEFAULT_EXT,
       {"/d/notepad.EXE"},
       {MatchKind::NotFound, ""},
       {"notepad", {}}},
      {"the candidate's own extension decides, lowercased",
       "job",
       {"/d"},
       {".Ps1"},
       {"/d/job.Ps1"},
       {MatchKind::PowerShell, "/d/job.Ps1"},
       {"powershell.exe", {"-NoProfile", "-File", "/d/job.Ps1"}}},
      {"backslash is an ordinary file-name byte here",
       "a\\b",
       {"/d"},
       {},
       {"/d/a\\b"},
       {MatchKind::Exe, "/d/a\\b"},
       {"/d/a\\b", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> tested;
    auto is_file = [&](const std::string& p) {
      tested.push_back(p);
      return c.files.contains(p);
    };
    ProgramMatch got = search_program(c.name, c.path, c.pathext, is_file);
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.path, c.want.path);
    // The original name is passed too because a NotFound match has an empty path; the launch then
    // uses the name with no arguments.
    EXPECT_EQ(launch_of(got, c.name), c.launch);
  }
}

// Rejecting every candidate exposes the full order: all extensions in each directory first, then
// the bare name in each directory. An extensionless file in an early directory therefore loses to
// an extension match in a later one.
TEST(ProgramResolution, SearchOrderOfCandidates) {
  std::vector<std::string> tested;
  auto none = [&](const std::string& p) {
    tested.push_back(p);
    return false;
  };
  EXPECT_EQ(search_program(".profile", {"/a", "/b"}, {".COM", ".EXE"}, none).kind, MatchKind::NotFound);
  EXPECT_EQ(tested, (std::vector<std::string>{"/a/.profile.COM", "/a/.profile.EXE", "/b/.profile.COM",
                                              "/b/.profile.EXE", "/a/.profile", "/b/.profile"}));
  tested.clear();
  // The name's own extension settles the kind, so not a single path may be asked about, even
  // though this check would refuse them all.
  EXPECT_EQ(search_program("deploy.ps1", {"/a"}, {".COM"}, none).kind, MatchKind::PowerShell);
  EXPECT_TRUE(tested.empty());
}

// None and the empty string differ here. `sh` has no directory part, while `/sh` has an empty one,
// meaning the root. `tool.` has an empty extension, which classifies as Exe, while `.profile` has
// none and so goes through the search.
TEST(ProgramResolution, NameParts) {
  EXPECT_EQ(base_name("/usr/bin/sh"), "sh");
  EXPECT_EQ(base_name("sh"), "sh");
  EXPECT_EQ(base_name("dir/"), "");
  EXPECT_EQ(dir_name("/usr/bin/sh"), "/usr/bin");
  EXPECT_EQ(dir_name("/sh"), "");
  EXPECT_EQ(dir_name("sh"), std::nullopt);
  EXPECT_EQ(extension_of("Tool.CMD"), "cmd");
  EXPECT_EQ(extension_of("tool."), "");
  EXPECT_EQ(extension_of(".profile"), std::nullopt);
  EXPECT_EQ(extension_of("/opt.d/run"), std::nullopt);
  EXPECT_EQ(extension_of("a.tar.GZ"), "gz");
  EXPECT_EQ(classify_extension("x", "bat"), (ProgramMatch{MatchKind::Batch, "x"}));
  EXPECT_EQ(classify_extension("x", ""), (ProgramMatch{MatchKind::Exe, "x"}));
}

// Empty parts are dropped from PATHEXT but kept in PATH, where an empty entry means the current
// directory. PATHEXT entries are also trimmed and given a missing dot, but keep their case.
TEST(ProgramResolution, EnvironmentLists) {
  EXPECT_EQ(parse_pathext(" .exe ;ps1;;"), (std::vector<std::string>{".exe", ".ps1"}));
  EXPECT_EQ(parse_pathext(DEFAULT_PATHEXT), DEFAULT_EXT);
  EXPECT_EQ(parse_pathext(""), std::vector<std::string>{});
  EXPECT_EQ(split_path_list("/a::/b"), (std::vector<std::string>{"/a", "", "/b"}));
  EXPECT_EQ(split_path_list("/a"), (std::vector<std::string>{"/a"}));
}

// Saves a variable and restores it at scope end, also when a fatal assertion returns early. The
// environment belongs to the whole process, so no other thread may use it meanwhile.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied, since a later setenv or unsetenv may invalidate what getenv returned.
    if (const char* v = ::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// The steps build on each other: each environment change stays in force for the checks after it.
TEST(ProgramResolution, ResolvesAgainstTheRealEnvironmentAndFiles) {
  std::string tmpl = (fs::temp_directory_path() / "orv-progpath-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // mkdtemp has by now replaced the X characters in place, so the path must be taken from the
  // string after that call.
  fs::path dir = tmpl;
  auto make = [&](const std::string& name, bool exec) {
    std::ofstream(dir / name) << "#!/bin/sh\n";
    ::chmod((dir / name).c_str(), exec ? 0755 : 0644);
  };
  make("prog", true);
  make("plain", false);
  make("tool.EXE", true);
  // With .EXE in PATHEXT, `sub` meets a directory both as sub.EXE and as the bare name, so both
  // lookups have to reject it.
  fs::create_directory(dir / "sub.EXE");
  fs::create_directory(dir / "sub");

  EnvGuard path_guard("PATH");
  EnvGuard ext_guard("PATHEXT");
  ::setenv("PATH", dir.c_str(), 1);
  ::unsetenv("PATHEXT");
  EXPECT_EQ(path_dirs(), (std::vector<std::string>{dir.string()}));
  EXPECT_TRUE(pathext_list().empty());
  EXPECT_EQ(resolve_program("prog").executable, (dir / "prog").string());
  EXPECT_EQ(resolve_program("plain").executable, "plain");  // not executable: not a match
  EXPECT_EQ(resolve_program("sub").executable, "sub");      // a directory never matches
  EXPECT_EQ(resolve_program("tool").executable, "tool");    // PATHEXT unset: no extensions tried

  ::setenv("PATHEXT", ".EXE", 1);
  EXPECT_EQ(resolve_program("tool").executable, (dir / "tool.EXE").string());
  EXPECT_EQ(resolve_program("sub").executable, "sub");

  ::setenv("PATHEXT", "\xff", 1);
  // The byte 0xff is not valid UTF-8. A value that cannot be read as text gives the default list,
  // unlike an unset variable, which gave an empty one above.
  EXPECT_EQ(pathext_list(), DEFAULT_EXT);

  ::unsetenv("PATH");
  EXPECT_TRUE(path_dirs().empty());
  EXPECT_EQ(resolve_program("prog"), (ResolvedProgram{"prog", {}}));

  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace orv::term
