// orv's subnet commands: a created subnet is in the store with a fresh seed, a code is the
// pairing code of the time step with what is left of it.

#include "app/subnet_commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/cli_program.hpp"
#include "net/pairing/totp.hpp"
#include "store/perch.hpp"
#include "support/store_temp_home.hpp"

namespace orv::app {
namespace {

// Both creates go to the same file, so the second must read what is there and add to it. The
// repeat of "home" must fail with an error that callers can recognise by kind, without matching
// its text.
TEST(SubnetCommands, CreateKeepsOtherSubnetsAndRefusesARepeat) {
  testsupport::TempDir dir;
  // The test makes no "identity" directory of its own before the first create.
  const store::Path path = dir.path() / "identity" / "subnet.json";
  store::SubnetSeed one{};
  one.fill(1);
  store::SubnetSeed two{};
  two.fill(2);
  ASSERT_TRUE(create_subnet_at(path, "home", one).ok());
  ASSERT_TRUE(create_subnet_at(path, "work", two).ok());
  // The repeat brings a different seed. If it replaced the record instead of being refused, the
  // seed check on the first subnet below would find two where one is expected.
  base::Status again = create_subnet_at(path, "home", two);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(store::is_subnet_exists(again.error())) << again.error().message;
  const store::SubnetStore subnets = store::load_subnets_at(path);
  ASSERT_EQ(subnets.subnets.size(), 2u);
  EXPECT_EQ(store::subnet_seed(subnets.subnets[0]), one);
  EXPECT_EQ(store::subnet_seed(subnets.subnets[1]), two);
  // A new subnet starts at epoch 0.
  EXPECT_EQ(subnets.subnets[0].epoch, 0u);
}

// An empty name and names with a newline or a tab are refused.
TEST(SubnetCommands, RefusesNamesThatCannotBeShown) {
  testsupport::TempDir dir;
  store::SubnetSeed seed{};
  for (const char* name : {"", "a\nb", "tab\there"}) {
    base::Status created = create_subnet_at(dir.path() / "subnet.json", name, seed);
    EXPECT_FALSE(created.ok()) << name;
  }
}

// A code lasts one 30-second step, and the seconds left are 30 - now % 30: 60 starts a step and
// has 30 left, 61 has 29, 89 has 1. So the value is never 0. 1800000015 is 15 seconds into its
// step.
TEST(SubnetCommands, CodeIsTheStepsCodeAndTheSecondsLeft) {
  testsupport::TempDir dir;
  const store::Path path = dir.path() / "subnet.json";
  store::SubnetSeed seed{};
  seed.fill(7);
  ASSERT_TRUE(create_subnet_at(path, "home", seed).ok());
  // The same seed bytes in the pairing code's own type, so the expected code is worked out without
  // going through the store.
  net::pairing::Seed totp_seed{};
  totp_seed.fill(7);
  struct CodeCase {
    std::uint64_t now;
    std::uint64_t left;
  };
  for (const CodeCase c :
       {CodeCase{60, 30}, CodeCase{61, 29}, CodeCase{89, 1}, CodeCase{1'800'000'015, 15}}) {
    auto code = subnet_code_at(path, "home", c.now);
    ASSERT_TRUE(code.ok()) << code.error().message;
    // The step number is whole-number division: 60, 61 and 89 all give step 2 and hence the same
    // code.
    EXPECT_EQ(code->code, net::pairing::totp_code(totp_seed, c.now / 30));
    EXPECT_EQ(code->code.size(), 6u);
    EXPECT_EQ(code->valid_secs, c.left);
  }
  auto none = subnet_code_at(path, "away", 60);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "no subnet 'away'");
}

TEST(SubnetCommands, TheCommandLinePrintsTheCodeThenItsSeconds) {
  testsupport::TempHome home;
  testsupport::ScopedEnv ntp("ORV_NTP_SERVER", "off");
  CliOutcome created = run_cli({"subnet", "create", "home"});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "created subnet 'home'\n");
  CliOutcome repeat = run_cli({"subnet", "create", "home"});
  EXPECT_EQ(repeat.status, 1);
  EXPECT_NE(repeat.err.find("subnet already exists: home"), std::string::npos) << repeat.err;
  CliOutcome code = run_cli({"subnet", "code", "home"});
  ASSERT_EQ(code.status, 0) << code.err;
  const std::size_t line = code.out.find('\n');
  // The first line is exactly the six characters of the code, so its newline sits at index 6.
  ASSERT_EQ(line, 6u) << code.out;
  // Skips the code and its newline (7 characters) and leaves off the last newline. For
  // "123456\n29\n", 10 characters long, this takes 2 characters from index 7: "29".
  const std::string secs = code.out.substr(7, code.out.size() - 8);
  // No time is passed to the command, so the seconds cannot be known beforehand and only their
  // range of 1 to 30 is checked.
  EXPECT_GE(std::stoul(secs), 1u);
  EXPECT_LE(std::stoul(secs), 30u);
  // Masked with perms::all and compared for equality: the seed file must be readable and writable
  // by its owner and carry no group, other or execute bit.
  EXPECT_EQ(std::filesystem::status(store::subnet_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Exit status 1 means the command was understood but failed, and 2 means the words were wrong. The
// second run lacks the id for dial, so it gets the usage text rather than a complaint about the
// broker.
TEST(SubnetCommands, ABrainCommandWithoutABrokerFailsWithTheReason) {
  CliOutcome status = run_cli({"--socket", "orv-app-test-no-such-broker", "status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_NE(status.err.find("cannot reach the broker on socket 'orv-app-test-no-such-broker'"),
            std::string::npos)
      << status.err;
  CliOutcome usage = run_cli({"--socket", "x", "dial"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("usage: orv"), std::string::npos);
}

}  // namespace
}  // namespace orv::app
