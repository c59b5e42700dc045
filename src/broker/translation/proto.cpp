/*
 * Turns the child's JSON lines into typed commands, broker messages into JSON lines, and key names
 * into the bytes a terminal would send. Inbound, decode_key_cmd parses a line and fit_kind picks
 * its kind; a key's name stays plain text until the inject thread plays it through key_bytes. That
 * lookup tries the name table, then control chords, then a single character. The functions keep no
 * state between calls.
 */
#include "broker/translation/proto.hpp"

#include <array>
#include <utility>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace orv::broker::translation {
namespace {

using base::Json;

// The member's value when the object holds it with the wanted JSON type.
const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The order of the checks settles objects with several members: {"key":"a","commit":true} is a Key
// and its commit is lost. A member of the wrong type is passed over, so {"key":1,"text":"ls"} is a
// Text.
std::optional<KeyCmd> fit_kind(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  if (const Json* key = member(value, "key"); key && key->is_string()) {
    return KeyCmd{KeyCmd::Key{key->get<std::string>()}};
  }
  if (const Json* text = member(value, "text"); text && text->is_string()) {
    return KeyCmd{KeyCmd::Text{text->get<std::string>()}};
  }
  // Only whole non-negative numbers fit a delay; nlohmann keeps a parsed 5.0 as a float.
  if (const Json* delay = member(value, "delay_ms"); delay) {
    // Unsigned comes first because is_number_integer is also true for unsigned values, and reading
    // one above the int64 maximum as signed would lose it.
    if (delay->is_number_unsigned()) return KeyCmd{KeyCmd::Delay{delay->get<std::uint64_t>()}};
    if (delay->is_number_integer() && delay->get<std::int64_t>() >= 0) {
      return KeyCmd{KeyCmd::Delay{static_cast<std::uint64_t>(delay->get<std::int64_t>())}};
    }
  }
  if (const Json* commit = member(value, "commit"); commit && commit->is_boolean()) {
    return KeyCmd{KeyCmd::Commit{commit->get<bool>()}};
  }
  return std::nullopt;
}

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
};

// Names must be lower case, since key_bytes compares them with a lowered name. The size must equal
// the number of entries: a spare one would have an empty name and match a blank key.
constexpr std::array<NamedKey, 25> KEY_NAMES{{
    {"enter", "\r"},       {"return", "\r"},      {"cr", "\r"},        {"newline", "\n"},
    {"lf", "\n"},          {"tab", "\t"},         {"esc", "\x1b"},     {"escape", "\x1b"},
    {"backspace", "\x7f"}, {"bs", "\x7f"},        {"space", " "},      {"up", "\x1b[A"},
    {"down", "\x1b[B"},    {"right", "\x1b[C"},   {"left", "\x1b[D"},  {"home", "\x1b[H"},
    {"end", "\x1b[F"},     {"pageup", "\x1b[5~"}, {"pgup", "\x1b[5~"}, {"pagedown", "\x1b[6~"},
    {"pgdn", "\x1b[6~"},   {"delete", "\x1b[3~"}, {"del", "\x1b[3~"},  {"insert", "\x1b[2~"},
    {"ins", "\x1b[2~"},
}};

base::Bytes to_bytes(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// Number of code points in well-formed UTF-8.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // Skips continuation bytes (10xxxxxx): "é" is C3 A9 and counts once.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

base::Result<KeyCmd> decode_key_cmd(std::string_view line) {
  auto parsed = base::parse_json(line);
  if (!parsed.ok()) return std::move(parsed).error();
  if (auto cmd = fit_kind(*parsed)) return std::move(*cmd);
  return base::invalid_data("data did not match any variant of untagged enum KeyCmd");
}

base::Result<std::string> encode_to_binary(const ToBinary& message) {
  Json json = Json::object();
  if (const auto* init = std::get_if<ToBinary::Init>(&message.value)) {
    json["type"] = "init";
    json["endpoint_id"] = init->endpoint_id;
    json["node"] = init->node;
  } else if (const auto* event = std::get_if<ToBinary::Event>(&message.value)) {
    json["type"] = "event";
    json["envelope"] = event->envelope;
  } else {
    // Any alternative other than Init and Event lands here, so a new message kind needs its own
    // branch above.
    json["type"] = "input";
  }
  return base::dump_json(json);
}

std::optional<std::uint8_t> ctrl_byte(std::string_view rest) {
  if (rest == "space") return std::uint8_t{0x00};
  if (rest.size() != 1) return std::nullopt;
  char c = rest[0];
  // Keeps the low five bits, so 'c' (0x63) and 'C' (0x43) both give 0x03.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return static_cast<std::uint8_t>(c & 0x1F);
  switch (c) {
    case '?':
      return std::uint8_t{0x7F};
    case '@':
      return std::uint8_t{0x00};
    case '[':
      return std::uint8_t{0x1B};
    case '\\':
      return std::uint8_t{0x1C};
    case ']':
      return std::uint8_t{0x1D};
    case '^':
      return std::uint8_t{0x1E};
    case '_':
      return std::uint8_t{0x1F};
    default:
      return std::nullopt;
  }
}

std::optional<base::Bytes> key_bytes(std::string_view name) {
  // Names arrive in JSON strings, so they are text; anything else names no key.
  if (!base::is_valid_utf8(name)) return std::nullopt;
  std::string_view trimmed = base::trim_unicode_space(name);
  std::string lower = ascii_lower(trimmed);
  for (const NamedKey& entry : KEY_NAMES) {
    if (entry.name == lower) return to_bytes(entry.bytes);
  }
  std::string_view rest;
  bool chord = false;
  if (lower.starts_with("ctrl+")) {
    // A view into `lower`, which must stay alive and unchanged until ctrl_byte has run.
    rest = std::string_view(lower).substr(5);
    chord = true;
  } else if (lower.starts_with("c-")) {
    rest = std::string_view(lower).substr(2);
    chord = true;
  }
  if (chord) {
    auto byte = ctrl_byte(rest);
    // A chord with an unknown rest, such as "ctrl+enter" or "c-", names no key.
    if (!byte) return std::nullopt;
    return base::Bytes{*byte};
  }
  // Uses `trimmed`, not `lower`, so "A" types a capital. A lone blank was trimmed away and counts
  // zero; it has to be sent as "space".
  if (code_points(trimmed) == 1) return to_bytes(trimmed);
  return std::nullopt;
}

}  // namespace orv::broker::translation
