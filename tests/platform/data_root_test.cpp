/*
 * Checks how the data directory is chosen from four environment variables, and how a variable's
 * state is classified. Each test sets the variables first and then asks, because the answer
 * depends on the whole process environment. The lookup tests at the end cover the absent,
 * non-Unicode and empty states that the choice of directory has to tell apart.
 */
#include "platform/data_root.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/env.hpp"
#include "support/store_temp_home.hpp"

namespace orv::platform {
namespace {

using testsupport::ScopedEnv;
using Opt = std::optional<std::string>;

struct RootCase {
  const char* name;
  Opt local, profile, xdg, home;
  // Compared as text, so a relative result is matched exactly as well.
  const char* expected;  // nullptr: the error
};

// Lower-ranked sources stay set beside the one expected to win, so a wrong order yields a
// different path. Empty values differ by variable: LOCALAPPDATA and XDG_DATA_HOME fall through to
// the next source, while an empty USERPROFILE counts as set and gives a path relative to the
// current directory.
const RootCase ROOT_CASES[] = {
    {"LOCALAPPDATA first", "/la", "/up", "/x", "/h", "/la/orv-core"},
    {"empty LOCALAPPDATA skipped", "", "/users/u", "/x", "/h", "/users/u/AppData/Local/orv-core"},
    {"empty USERPROFILE accepted", std::nullopt, "", "/x", "/h", "AppData/Local/orv-core"},
    {"XDG data home", std::nullopt, std::nullopt, "/x", "/h", "/x/orv-core"},
    {"empty XDG skipped", std::nullopt, std::nullopt, "", "/h", "/h/.local/share/orv-core"},
    {"HOME last", std::nullopt, std::nullopt, std::nullopt, "/h", "/h/.local/share/orv-core"},
    {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr},
};

TEST(DataRoot, ResolutionOrder) {
  for (const auto& c : ROOT_CASES) {
    // All four are set or cleared for every row, or the HOME of whoever runs the tests would
    // decide the later ones.
    ScopedEnv a("LOCALAPPDATA", c.local), b("USERPROFILE", c.profile), x("XDG_DATA_HOME", c.xdg),
        h("HOME", c.home);
    auto root = default_data_root();
    if (c.expected) {
      ASSERT_TRUE(root.ok()) << c.name;
      EXPECT_EQ(root->string(), c.expected) << c.name;
    } else {
      ASSERT_FALSE(root.ok()) << c.name;
      EXPECT_EQ(root.error().message, "LOCALAPPDATA or USERPROFILE must be set on Windows: NotPresent");
    }
  }
}

TEST(DataRoot, NonUnicodeProfileNamedInTheError) {
  // The byte 0xFF occurs in no valid UTF-8 text, and the error must show it escaped.
  ScopedEnv a("LOCALAPPDATA", std::nullopt), b("USERPROFILE", std::string("\xff")),
      x("XDG_DATA_HOME", std::nullopt), h("HOME", std::nullopt);
  auto root = default_data_root();
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().message,
            "LOCALAPPDATA or USERPROFILE must be set on Windows: NotUnicode(\"\\xFF\")");
}

TEST(Env, StatesOfAVariable) {
  {
    ScopedEnv v("ORV_TEST_VAR", std::nullopt);
    EXPECT_EQ(env_lookup("ORV_TEST_VAR").state, EnvValue::State::NotPresent);
  }
  {
    // 0xC3 opens a two-byte UTF-8 sequence that the string then cuts short.
    ScopedEnv v("ORV_TEST_VAR", std::string("a\xc3"));
    EXPECT_EQ(env_lookup("ORV_TEST_VAR").state, EnvValue::State::NotUnicode);
    EXPECT_FALSE(env_text("ORV_TEST_VAR"));
  }
  {
    ScopedEnv v("ORV_TEST_VAR", std::string(""));
    EXPECT_EQ(env_text("ORV_TEST_VAR"), Opt(""));
    EXPECT_FALSE(env_nonempty_text("ORV_TEST_VAR"));
  }
}

}  // namespace
}  // namespace orv::platform
