// orv-broker's command line: the socket is required, one bind word at most, the port a number.

#include "app/broker_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::app {
namespace {

// Hands argument lists straight to parse_broker_options, with no broker process started, and
// checks either the parsed fields or the error's kind and text. Two tables drive the accepted and
// the refused lists, and help has a test of its own.
TEST(BrokerOptions, ReadsEachBindAndTheLookupSwitch) {
  struct BrokerOptionsCase {
    std::vector<std::string> args;
    net::BindMode bind;
    bool no_lookup;
  };
  // Ports 1 and 65535 are the two ends of the accepted range. The row with --port first shows that
  // order is free, and --any-port yields the same bind as giving no bind word.
  const std::vector<BrokerOptionsCase> cases{
      {{"--socket", "b1"}, net::BindMode::default_sockets(), false},
      {{"--socket", "b1", "--any-port"}, net::BindMode::default_sockets(), false},
      {{"--socket", "b1", "--port", "7777"}, net::BindMode::fixed_port(7777), false},
      {{"--port", "1", "--socket", "b1"}, net::BindMode::fixed_port(1), false},
      {{"--socket", "b1", "--port", "65535"}, net::BindMode::fixed_port(65535), false},
      {{"--socket", "b1", "--loopback", "--no-address-lookup"}, net::BindMode::loopback(), true},
  };
  for (const auto& c : cases) {
    auto options = parse_broker_options(c.args);
    // Fatal, because the lines below dereference the result; a failing row also ends the test
    // before later rows run.
    ASSERT_TRUE(options.ok()) << options.error().message;
    EXPECT_EQ(options->socket, "b1");
    EXPECT_EQ(options->bind, c.bind);
    EXPECT_EQ(options->no_address_lookup, c.no_lookup);
    EXPECT_FALSE(options->help);
  }
}

TEST(BrokerOptions, RefusesWhatItCannotServe) {
  struct BrokerRefusalCase {
    std::vector<std::string> args;
    std::string text;
  };
  // 0 and 65536 lie just outside the port range; 77x and 077 must fail although a lenient parse
  // would read 77 from both. In a conflict, the word given later is named first.
  const std::vector<BrokerRefusalCase> cases{
      {{}, "--socket NAME is required"},
      {{"--socket"}, "--socket needs a value"},
      {{"--socket", ""}, "--socket needs a non-empty name"},
      {{"--socket", "b1", "--port"}, "--port needs a value"},
      {{"--socket", "b1", "--port", "0"}, "--port needs a port number from 1 to 65535, not '0'"},
      {{"--socket", "b1", "--port", "65536"}, "not '65536'"},
      {{"--socket", "b1", "--port", "77x"}, "not '77x'"},
      {{"--socket", "b1", "--port", "-1"}, "not '-1'"},
      {{"--socket", "b1", "--port", "077"}, "not '077'"},
      {{"--socket", "b1", "--port", "7", "--loopback"}, "--loopback conflicts with --port"},
      {{"--socket", "b1", "--loopback", "--any-port"}, "--any-port conflicts with --loopback"},
      {{"--socket", "b1", "--relay"}, "unknown argument '--relay'"},
  };
  for (const auto& c : cases) {
    auto options = parse_broker_options(c.args);
    ASSERT_FALSE(options.ok()) << c.text;
    EXPECT_EQ(options.error().kind, base::ErrorKind::InvalidInput);
    // A substring match, so a row may hold just the telling part, such as "not '65536'".
    EXPECT_NE(options.error().message.find(c.text), std::string::npos) << options.error().message;
  }
}

// The same missing socket is an error for an empty list, so help has to win over that check.
TEST(BrokerOptions, HelpNeedsNoSocket) {
  auto options = parse_broker_options({"--help"});
  ASSERT_TRUE(options.ok());
  EXPECT_TRUE(options->help);
}

}  // namespace
}  // namespace orv::app
