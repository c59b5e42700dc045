/*
 * Turns the words after the program's name into BrokerOptions in one pass that stops at the first
 * word at fault. Words that take a value pull in the next one by moving the loop's index, and the
 * three bind words share one helper that lets only one of them appear. The need for a socket is
 * checked after the pass, because --help lifts it wherever it stands.
 */
#include "app/broker_options.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orv::app {

const char* const BROKER_USAGE =
    "usage: orv-broker --socket NAME [--port P | --any-port | --loopback] [--no-address-lookup]\n";

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so "80x" leaves `end` short of the text's end.
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535)
    return std::nullopt;
  // "080" reads as 80 but is refused, so a port has one spelling.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

base::Result<BrokerOptions> parse_broker_options(const std::vector<std::string>& args) {
  BrokerOptions options;
  bool have_socket = false;
  std::optional<std::string> bind_word;
  // Keeps the first bind word for the error: --port 80 --loopback gives "--loopback conflicts with
  // --port". The same word twice conflicts too.
  auto set_bind = [&](const std::string& word, net::BindMode mode) -> base::Status {
    if (bind_word) return base::invalid_input(word + " conflicts with " + *bind_word);
    bind_word = word;
    options.bind = mode;
    return base::ok();
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    auto value = [&]() -> base::Result<std::string> {
      if (i + 1 >= args.size()) return base::invalid_input(word + " needs a value");
      // Whatever comes next is the value, even a word with dashes.
      return args[++i];
    };
    if (word == "--help" || word == "-h") {
      options.help = true;
    } else if (word == "--socket") {
      ORV_TRY_ASSIGN(options.socket, value());
      if (options.socket.empty()) return base::invalid_input("--socket needs a non-empty name");
      have_socket = true;
    } else if (word == "--port") {
      ORV_TRY_ASSIGN(std::string text, value());
      std::optional<std::uint16_t> port = parse_port(text);
      if (!port) return base::invalid_input("--port needs a port number from 1 to 65535, not '" + text + "'");
      ORV_TRY(set_bind("--port", net::BindMode::fixed_port(*port)));
    } else if (word == "--any-port") {
      ORV_TRY(set_bind(word, net::BindMode::default_sockets()));
    } else if (word == "--loopback") {
      ORV_TRY(set_bind(word, net::BindMode::loopback()));
    } else if (word == "--no-address-lookup") {
      options.no_address_lookup = true;
    } else {
      return base::invalid_input("unknown argument '" + word + "'");
    }
  }
  if (!have_socket && !options.help) return base::invalid_input("--socket NAME is required");
  return options;
}

}  // namespace orv::app
