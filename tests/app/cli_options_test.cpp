// orv's command line: which words make which command, and the address forms.

#include "app/cli_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/identity.hpp"

namespace orv::app {
namespace {

using Verb = CliCommand::Verb;
// 64 lowercase hex characters, so it passes the parser's id check. The parentheses matter: braces
// would build the two-character string "@a", because 64 is the code of '@'.
const std::string ID(64, 'a');

// Checks only that each word list parses and yields the right verb. What the operands turn into is
// checked in KeepsTheOperands, and the refusals in RefusesBadWords.
TEST(CliOptions, ReadsEveryCommand) {
  struct CliCase {
    std::vector<std::string> args;
    Verb verb;
  };
  // Optional words appear both ways: dial with and without --op-id, pair-join with and without an
  // address, receive with and without a stream id. The subnet commands and --help stand without
  // --socket, while the other commands have it in front.
  const std::vector<CliCase> cases{
      {{"subnet", "create", "home"}, Verb::SubnetCreate},
      {{"subnet", "code", "home"}, Verb::SubnetCode},
      {{"--socket", "b1", "status"}, Verb::Status},
      {{"--socket", "b1", "streams"}, Verb::Streams},
      {{"--socket", "b1", "dial", ID}, Verb::Dial},
      {{"--socket", "b1", "dial", ID, "--op-id", "7"}, Verb::Dial},
      {{"--socket", "b1", "pair-join", "home", "123456"}, Verb::PairJoin},
      {{"--socket", "b1", "pair-join", "home", "123456", ID + "@192.0.2.1:7777"}, Verb::PairJoin},
      {{"--socket", "b1", "send", ID + "@192.0.2.1:7777"}, Verb::Send},
      {{"--socket", "b1", "receive"}, Verb::Receive},
      {{"--socket", "b1", "receive", "3"}, Verb::Receive},
      {{"--help"}, Verb::Help},
  };
  for (const auto& c : cases) {
    auto command = parse_cli(c.args);
    // ASSERT rather than EXPECT, since the next line reads through the result and a failed parse
    // holds no command.
    ASSERT_TRUE(command.ok()) << command.error().message;
    EXPECT_EQ(command->verb, c.verb);
  }
}

TEST(CliOptions, KeepsTheOperands) {
  // The pairing code starts with a zero on purpose: it must stay text, since a number would turn
  // 012345 into 12345.
  auto join = parse_cli({"--socket", "b1", "pair-join", "home", "012345", ID + "@[2001:db8::1]:7777"});
  ASSERT_TRUE(join.ok()) << join.error().message;
  EXPECT_EQ(*join->socket, "b1");
  EXPECT_EQ(join->subnet, "home");
  EXPECT_EQ(join->code, "012345");
  ASSERT_TRUE(join->addr);
  // The address lands under "Ip" with its brackets and port unchanged, in the first entry of
  // "addrs".
  EXPECT_EQ((*join->addr)["addrs"][0]["Ip"], "[2001:db8::1]:7777");
  auto dial = parse_cli({"--socket", "b1", "dial", ID, "--op-id", "42"});
  ASSERT_TRUE(dial.ok());
  EXPECT_EQ(dial->op_id, 42u);
  auto code = parse_cli({"subnet", "code", "home"});
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code->subnet, "home");
  // A subnet command leaves the socket unset, so code that handles one must not dereference it.
  EXPECT_FALSE(code->socket);
}

// One word can name a peer in three ways: a bare id, an id with a comma-separated list after '@',
// or a whole JSON object.
TEST(CliOptions, AddressForms) {
  auto alone = parse_address_word(ID);
  ASSERT_TRUE(alone.ok()) << alone.error().message;
  // A bare id still gets an "addrs" member, as an empty array, so a reader can index or count it
  // without asking first whether it exists.
  EXPECT_EQ(*alone, (base::Json{{"id", ID}, {"addrs", base::Json::array()}}));
  auto two = parse_address_word(ID + "@192.0.2.1:7777,[2001:db8::2]:7777");
  ASSERT_TRUE(two.ok()) << two.error().message;
  EXPECT_EQ((*two)["addrs"].size(), 2u);
  EXPECT_EQ((*two)["addrs"][1]["Ip"], "[2001:db8::2]:7777");
  // The JSON form is tried with the public key of a freshly made signing key, not with the
  // repeated letter used above.
  const std::string key = proto::public_key_hex(proto::public_key_of(proto::generate_signing_key()));
  // The first raw literal ends at its )" and so yields {"id":" with the value's quote left open.
  // The second one begins with the quote that closes it.
  auto json = parse_address_word(R"({"id":")" + key + R"(","addrs":[{"Ip":"198.51.100.3:9"}]})");
  ASSERT_TRUE(json.ok()) << json.error().message;
  EXPECT_EQ((*json)["addrs"][0]["Ip"], "198.51.100.3:9");
}

TEST(CliOptions, RefusesBadWords) {
  struct CliRefusalCase {
    std::vector<std::string> args;
    std::string text;
  };
  // Each text is the part of the message that tells the refusals apart, such as the missing-socket
  // case against the case where --socket is not allowed. An id in capitals is refused, not
  // lowered.
  const std::vector<CliRefusalCase> cases{
      {{}, "no command given"},
      {{"status"}, "status needs --socket NAME before it"},
      {{"--socket"}, "--socket needs a name"},
      {{"--socket", "b1", "subnet", "create", "x"}, "the subnet commands take no --socket"},
      {{"subnet", "create"}, "usage: orv subnet create|code NAME"},
      {{"subnet", "delete", "x"}, "unknown subnet command 'delete'"},
      {{"--socket", "b1", "frobnicate"}, "unknown command 'frobnicate'"},
      {{"--socket", "b1", "status", "extra"}, "wrong number of arguments for status"},
      {{"--socket", "b1", "dial"}, "wrong number of arguments for dial"},
      {{"--socket", "b1", "pair-join", "home"}, "wrong number of arguments for pair-join"},
      {{"--socket", "b1", "dial", "abc"}, "an id is 64 lowercase hex characters"},
      {{"--socket", "b1", "dial", std::string(64, 'A')}, "an id is 64 lowercase hex characters"},
      {{"--socket", "b1", "dial", ID + "@"}, "no address after '@'"},
      {{"--socket", "b1", "dial", ID + "@192.0.2.1"}, "is not IP:PORT"},
      {{"--socket", "b1", "dial", ID + "@192.0.2.1:1,"}, "a comma with no address after it"},
      {{"--socket", "b1", "dial", "{\"id\":1}"}, "bad address"},
      {{"--socket", "b1", "dial", ID, "--op-id", "x"}, "--op-id needs a number, not 'x'"},
      {{"--socket", "b1", "status", "--op-id", "1"}, "--op-id belongs to dial"},
      {{"--socket", "b1", "send"}, "wrong number of arguments for send"},
      {{"--socket", "b1", "receive", "x"}, "a stream id is a number, not 'x'"},
      {{"--socket", "b1", "receive", "1", "2"}, "wrong number of arguments for receive"},
  };
  for (const auto& c : cases) {
    auto command = parse_cli(c.args);
    ASSERT_FALSE(command.ok()) << c.text;
    // A substring search, so the message may carry more around the expected words, such as the
    // address that is not IP:PORT.
    EXPECT_NE(command.error().message.find(c.text), std::string::npos) << command.error().message;
  }
}

}  // namespace
}  // namespace orv::app
