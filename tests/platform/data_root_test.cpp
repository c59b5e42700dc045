#include "platform/data_root.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/env.hpp"
#include "platform/utf8.hpp"
#include "support/store_temp_home.hpp"

namespace orv::platform {
namespace {

using testsupport::ScopedEnv;
using Opt = std::optional<std::string>;

struct RootCase {
  const char* name;
  Opt local, profile, xdg, home;
  const char* expected;  // nullptr: the error
};

const RootCase kRootCases[] = {
    {"LOCALAPPDATA first", "/la", "/up", "/x", "/h", "/la/orv-core"},
    {"empty LOCALAPPDATA skipped", "", "/users/u", "/x", "/h", "/users/u/AppData/Local/orv-core"},
    {"empty USERPROFILE accepted", std::nullopt, "", "/x", "/h", "AppData/Local/orv-core"},
    {"XDG data home", std::nullopt, std::nullopt, "/x", "/h", "/x/orv-core"},
    {"empty XDG skipped", std::nullopt, std::nullopt, "", "/h", "/h/.local/share/orv-core"},
    {"HOME last", std::nullopt, std::nullopt, std::nullopt, "/h", "/h/.local/share/orv-core"},
    {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr},
};

TEST(DataRoot, ResolutionOrder) {
  for (const auto& c : kRootCases) {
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

struct Utf8Case {
  const char* bytes;
  bool valid;
};

TEST(Utf8, Validity) {
  const Utf8Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},
      {"\xc0\xaf", false},
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xff", false},
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
}  // namespace orv::platform

namespace orv::platform {
namespace {

TEST(Utf8, TrimUnicodeSpace) {
  EXPECT_EQ(trim_unicode_space(" \t a b \n"), "a b");
  EXPECT_EQ(trim_unicode_space("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(trim_unicode_space("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(trim_unicode_space(""), "");
}

}  // namespace
}  // namespace orv::platform
