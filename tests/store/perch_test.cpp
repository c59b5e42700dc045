/*
 * Checks where data lives on disk: how the root is chosen from environment variables and how a
 * session name becomes a directory. The root comes from ORV_HOME, then LOCALAPPDATA, then
 * USERPROFILE, and a value that is empty or not valid Unicode is passed over. A session name is
 * first classified by its ending, and the class then decides whether its directory sits directly
 * in the owlery or in the "nested" directory of a base or parent. Names or parents that could
 * leave the owlery are refused.
 */
#include "store/perch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/store_temp_home.hpp"

namespace orv::store {
namespace {

using testsupport::ScopedEnv;
using Opt = std::optional<std::string>;

TEST(Perch, OrvHomeUsedAsGiven) {
  ScopedEnv home("ORV_HOME", std::string("state"));
  // A relative value stays relative. It is not resolved against the current directory, and
  // "orv-core" is appended only to the fallback roots.
  EXPECT_EQ(perch(), Path("state"));
  EXPECT_EQ(identity_dir(), Path("state/identity"));
}

TEST(Perch, EmptyOrvHomeFallsBackToLocalAppData) {
  ScopedEnv home("ORV_HOME", std::string(""));
  ScopedEnv local("LOCALAPPDATA", std::string("/la"));
  EXPECT_EQ(perch(), Path("/la/orv-core"));
}

TEST(Perch, NonUnicodeOrvHomeFallsBack) {
  // The byte 0xff cannot occur in valid UTF-8. Such a value is skipped like an unset one and is
  // not an error.
  ScopedEnv home("ORV_HOME", std::string("/bad\xff"));
  ScopedEnv local("LOCALAPPDATA", std::string("/la"));
  EXPECT_EQ(perch(), Path("/la/orv-core"));
}

TEST(Perch, EmptyLocalAppDataThenUserProfile) {
  ScopedEnv home("ORV_HOME", std::nullopt);
  ScopedEnv local("LOCALAPPDATA", std::string(""));
  ScopedEnv profile("USERPROFILE", std::string("/users/u"));
  // USERPROFILE names a home directory, so AppData/Local is added here, while LOCALAPPDATA already
  // points there.
  EXPECT_EQ(perch(), Path("/users/u/AppData/Local/orv-core"));
}

TEST(Perch, ReadEveryCall) {
  ScopedEnv home("ORV_HOME", std::string("/one"));
  EXPECT_EQ(roster_path(), Path("/one/identity/roster.json"));
  // Set while the first value is still in scope. A root remembered from the first call would still
  // give /one.
  ScopedEnv again("ORV_HOME", std::string("/two"));
  EXPECT_EQ(roster_path(), Path("/two/identity/roster.json"));
}

TEST(PerchDeathTest, NoRootAtAllIsFatal) {
  // The threadsafe style starts the test program again for the dying statement instead of just
  // forking, which avoids trouble with threads that are already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // All five variables are cleared, so a value from the machine running the test cannot supply a
  // root.
  ScopedEnv home("ORV_HOME", std::nullopt), local("LOCALAPPDATA", std::nullopt),
      profile("USERPROFILE", std::nullopt), xdg("XDG_DATA_HOME", std::nullopt), h("HOME", std::nullopt);
  EXPECT_DEATH((void)perch(), "LOCALAPPDATA or USERPROFILE must be set on Windows: NotPresent");
}

TEST(Perch, PathsBelowTheRoot) {
  ScopedEnv home("ORV_HOME", std::string("/r"));
  EXPECT_EQ(owlery_dir(), Path("/r/owlery"));
  EXPECT_EQ(epoch_path(), Path("/r/identity/epoch"));
  EXPECT_EQ(subnet_path(), Path("/r/identity/subnet.json"));
  EXPECT_EQ(peer_addrs_path(), Path("/r/identity/peer-addrs.json"));
  EXPECT_EQ(attachment_path(), Path("/r/identity/attachment.json"));
}

// The class is expected for refused names as well, because classifying a name does not validate
// it.
struct NameCase {
  const char* name;
  Opt parent;
  SessionNameClass cls;
  const char* dir;  // below the owlery; nullptr: refused
};

// An ending counts only after a non-empty base, so "-marrow" and "-w5" are plain. A worker needs
// digits alone after "-w", which rules out "job-w1x". A parent replaces the derived base, so
// "job-w12" moves from job to main, but a plain name ignores it. The parent is still checked then:
// "ok" with "../up" is refused. "..-marrow" looks harmless, yet its base ".." would lead out of
// the owlery.
const NameCase NAMES[] = {
    {"build-marrow", std::nullopt, SessionNameClass::NestedSuffix, "build/nested/build-marrow"},
    {"-marrow", std::nullopt, SessionNameClass::Plain, "-marrow"},
    {"job-w12", std::nullopt, SessionNameClass::Worker, "job/nested/job-w12"},
    {"job-w0007", std::nullopt, SessionNameClass::Worker, "job/nested/job-w0007"},
    {"-w5", std::nullopt, SessionNameClass::Plain, "-w5"},
    {"job-w", std::nullopt, SessionNameClass::Plain, "job-w"},
    {"job-w1x", std::nullopt, SessionNameClass::Plain, "job-w1x"},
    {"a-wb-w3", std::nullopt, SessionNameClass::Plain, "a-wb-w3"},
    {"a-w1-marrow", std::nullopt, SessionNameClass::NestedSuffix, "a-w1/nested/a-w1-marrow"},
    {"a-marrow-w2", std::nullopt, SessionNameClass::Worker, "a-marrow/nested/a-marrow-w2"},
    {"job-w12", "main", SessionNameClass::Worker, "main/nested/job-w12"},
    {"plain1", "main", SessionNameClass::Plain, "plain1"},
    {"plain", std::nullopt, SessionNameClass::Plain, "plain"},
    {"..", std::nullopt, SessionNameClass::Plain, nullptr},
    {".", std::nullopt, SessionNameClass::Plain, nullptr},
    {"", std::nullopt, SessionNameClass::Plain, nullptr},
    {"a/b", std::nullopt, SessionNameClass::Plain, nullptr},
    {"a\\b", std::nullopt, SessionNameClass::Plain, nullptr},
    {"c:x", std::nullopt, SessionNameClass::Plain, nullptr},
    {"ok", "../up", SessionNameClass::Plain, nullptr},
    {"job-w3", "..", SessionNameClass::Worker, nullptr},
    // Derived bases that would climb out of the owlery.
    {"..-marrow", std::nullopt, SessionNameClass::NestedSuffix, nullptr},
    {".-w3", std::nullopt, SessionNameClass::Worker, nullptr},
};

TEST(SessionDir, NestingRules) {
  const Path owlery("/r/owlery");
  for (const auto& c : NAMES) {
    EXPECT_EQ(classify_session_name(c.name), c.cls) << c.name;
    // The view points into the string held by the table, which outlives the call.
    std::optional<std::string_view> parent;
    if (c.parent) parent = *c.parent;
    auto dir = session_dir_at(owlery, c.name, parent);
    if (c.dir) {
      ASSERT_TRUE(dir.ok()) << c.name << ": " << dir.error().message;
      EXPECT_EQ(*dir, owlery / c.dir) << c.name;
    } else {
      ASSERT_FALSE(dir.ok()) << c.name;
      EXPECT_EQ(dir.error().kind, base::ErrorKind::InvalidInput) << c.name;
    }
  }
}

TEST(SessionDir, JobW12WithParentUsesParent) {
  auto dir = session_dir_at("/o", "job-w12", std::string_view("main"));
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, Path("/o/main/nested/job-w12"));
}

TEST(SessionDir, BelowTheDataRoot) {
  ScopedEnv home("ORV_HOME", std::string("/r"));
  // session_dir applies the same rules as session_dir_at, with the owlery below the current root.
  EXPECT_EQ(session_dir("s1").value(), Path("/r/owlery/s1"));
  EXPECT_EQ(session_dir("build-marrow").value(), Path("/r/owlery/build/nested/build-marrow"));
  EXPECT_FALSE(session_dir("..").ok());
}

TEST(SessionDir, BaseNames) {
  EXPECT_EQ(nested_base_name("x-marrow", SessionNameClass::NestedSuffix), Opt("x"));
  // The name is cut at the first "-w", not the last, so the base is "a" and not "a-w1".
  EXPECT_EQ(nested_base_name("a-w1-w2", SessionNameClass::Worker), Opt("a"));
  EXPECT_EQ(nested_base_name("x", SessionNameClass::Plain), std::nullopt);
  EXPECT_TRUE(is_worker_name("a-w9"));
  EXPECT_FALSE(is_worker_name("a-marrow"));
}

}  // namespace
}  // namespace orv::store
