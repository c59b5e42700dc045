// The address words of orv's command line against a plain model: an id with any list of
// socket addresses reads back as exactly those addresses in that order, and any other word is
// either an address or refused with a text that names it, never anything else.

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/cli_options.hpp"

namespace orv::app {
namespace {

std::string hex_id() {
  static const char* const DIGITS = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 64; ++i) id += DIGITS[*rc::gen::inRange(0, 16)];
  return id;
}

// One socket address in the form the address JSON writes it.
std::string socket_text() {
  char text[64];
  const int port = *rc::gen::inRange(1, 65536);
  if (*rc::gen::arbitrary<bool>()) {
    std::snprintf(text, sizeof text, "%d.%d.%d.%d:%d", *rc::gen::inRange(1, 224), *rc::gen::inRange(0, 256),
                  *rc::gen::inRange(0, 256), *rc::gen::inRange(1, 255), port);
  } else {
    std::snprintf(text, sizeof text, "[2001:db8::%x]:%d", *rc::gen::inRange(1, 0x10000), port);
  }
  return text;
}

RC_GTEST_PROP(CliAddressWords, AnIdWithSocketsReadsBackAsThoseSockets, ()) {
  const std::string id = hex_id();
  const auto count = *rc::gen::inRange<std::size_t>(0, 6);
  std::vector<std::string> sockets;
  std::string word = id;
  for (std::size_t i = 0; i < count; ++i) {
    sockets.push_back(socket_text());
    word += (i == 0 ? "@" : ",") + sockets.back();
  }
  auto addr = parse_address_word(word);
  RC_ASSERT(addr.ok());
  RC_ASSERT((*addr)["id"] == id);
  std::vector<std::string> read;
  for (const auto& one : (*addr)["addrs"]) read.push_back(one["Ip"].get<std::string>());
  RC_ASSERT(read == sockets);
}

RC_GTEST_PROP(CliAddressWords, AnyOtherWordIsAnAddressOrRefusedByName, (std::string tail)) {
  const std::string word = (*rc::gen::arbitrary<bool>() ? hex_id() + "@" : std::string()) + tail;
  auto addr = parse_address_word(word);
  if (addr.ok()) {
    RC_ASSERT(addr->is_object());
    RC_ASSERT((*addr)["id"].is_string());
  } else {
    RC_ASSERT(addr.error().kind == base::ErrorKind::InvalidInput);
    RC_ASSERT(addr.error().message.rfind("bad address '" + word + "'", 0) == 0);
  }
}

}  // namespace
}  // namespace orv::app
