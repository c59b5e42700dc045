#include "base/json.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace orv::base {

namespace {

// nlohmann prefixes every message with "[json.exception.<name>.<id>] "; the rest is the text
// a person needs.
std::string strip_exception_prefix(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// Builds the value itself instead of nlohmann's DOM parser so that repeated keys, the nesting
// depth and large objects are under our control: a repeated key overwrites in place through an
// index, so a hostile object with many keys costs linear time, not quadratic.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Builder(const ParseOptions& options) : options_(options) {}

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)) != nullptr; }
  bool string(string_t& v) {
    if (!dropping()) {
      // The full parser's text grew by doubling: a long string keeps only what it holds.
      if (v.capacity() - v.size() > SPARE_BYTES) v.shrink_to_fit();
      if (!charge(HEAP + sizeof(string_t) + text_bytes(v))) return false;
    }
    return put(Json(std::move(v))) != nullptr;
  }
  bool binary(binary_t& v) {
    if (!dropping() && !charge(HEAP + sizeof(binary_t) + HEAP + v.capacity())) return false;
    return put(Json::binary(std::move(v))) != nullptr;
  }

  bool start_object(std::size_t) { return open(Json::object(), sizeof(Json::object_t)); }
  bool start_array(std::size_t) { return open(Json::array(), sizeof(Json::array_t)); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (dropping()) return true;
    Frame& top = frames_.back();
    auto& entries = top.node->get_ref<Json::object_t&>();
    std::size_t found = entries.size();
    if (top.index) {
      auto it = top.index->find(k);
      if (it != top.index->end()) found = it->second;
    } else {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if ((entries.begin() + static_cast<std::ptrdiff_t>(i))->first == k) {
          found = i;
          break;
        }
      }
    }
    if (found < entries.size()) {
      if (refuses_repeat(k)) return fail(duplicate_field(k).message);
      top.slot = &(entries.begin() + static_cast<std::ptrdiff_t>(found))->second;
      return true;
    }
    // An entry, with room for the vector's growth, and its key's text; then its index entry.
    if (!charge(2 * sizeof(Json::object_t::value_type) + text_bytes(k) +
                (top.index || entries.size() + 1 >= INDEX_THRESHOLD ? INDEX_ENTRY + text_bytes(k) : 0)))
      return false;
    entries.emplace_back(k, Json());
    top.slot = &entries.back().second;
    if (top.index) {
      top.index->emplace(k, entries.size() - 1);
    } else if (entries.size() >= INDEX_THRESHOLD) {
      top.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      std::size_t i = 0;
      for (const auto& entry : entries) top.index->emplace(entry.first, i++);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = strip_exception_prefix(ex.what());
    return false;
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }
  // Whether the document was refused for max_value_bytes.
  bool exceeded() const { return exceeded_; }

 private:
  static constexpr std::size_t INDEX_THRESHOLD = 16;
  // What the allocator adds to a block, and what one entry of an object's index costs.
  static constexpr std::size_t HEAP = 16;
  static constexpr std::size_t INDEX_ENTRY = HEAP + 64;
  static constexpr std::size_t SPARE_BYTES = 4096;

  // A string's own block, when it is too long to be kept inside its object.
  static std::size_t text_bytes(const std::string& text) {
    return text.capacity() > 15 ? HEAP + text.capacity() + 1 : 0;
  }

  bool charge(std::size_t bytes) {
    charged_ += bytes;
    if (options_.max_value_bytes == 0 || charged_ <= options_.max_value_bytes) return true;
    exceeded_ = true;
    return fail("document too large to decode: its values would take more than " +
                std::to_string(options_.max_value_bytes) + " bytes");
  }

  // Whether the next value goes inside a container kept empty.
  bool dropping() const {
    return skipped_ > 0 || (options_.kept_depth != 0 && frames_.size() >= options_.kept_depth);
  }

  struct Frame {
    Json* node = nullptr;
    Json* slot = nullptr;  // the value the next event of an object fills
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  bool refuses_repeat(const std::string& k) const {
    if (options_.refuse_duplicate_keys) return true;
    if (frames_.size() != 1) return false;
    for (const auto& unique : options_.unique_top_level_keys) {
      if (unique == k) return true;
    }
    return false;
  }

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Children are stored before they are filled; a parent never grows while a child is open,
  // so the pointers in the frames stay valid.
  Json* put(Json&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    if (dropping()) return &dropped_;
    Frame& top = frames_.back();
    if (top.node->is_array()) {
      // The element, with room for the vector's growth.
      if (!charge(2 * sizeof(Json))) return nullptr;
      auto& items = top.node->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *top.slot = std::move(v);
    return top.slot;
  }

  bool open(Json&& container, std::size_t bytes) {
    if (frames_.size() + skipped_ + 1 > options_.max_depth) return fail("recursion limit exceeded");
    if (dropping()) {
      ++skipped_;
      return true;
    }
    if (!charge(HEAP + bytes)) return false;
    Json* node = put(std::move(container));
    if (node == nullptr) return false;
    frames_.push_back(Frame{node, nullptr, nullptr});
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  const ParseOptions& options_;
  Json root_;
  Json dropped_;  // where the values of a container kept empty go
  std::vector<Frame> frames_;
  std::size_t skipped_ = 0;  // containers open inside one kept empty
  std::size_t charged_ = 0;  // what the values built so far take
  bool exceeded_ = false;
  std::string error_;
};

// True for a string JSON writes as itself between quotes: printable ASCII without a quote or a
// backslash. Base64 text, ids and names all are, and they are most of what crosses the IPC.
bool is_plain_text(const char* p, std::size_t n) {
  // Eight bytes at a time: a word passes when no byte is below 0x20, above 0x7E, a quote or a
  // backslash (the usual carry-free byte tests; each is exact for "any byte of the word").
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t w) { return (w - ones) & ~w & highs; };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    std::uint64_t bad = ((w - ones * 0x20) & ~w & highs) | (((w + ones * (127 - 0x7E)) | w) & highs);
    bad |= has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'));
    if (bad != 0) return false;
  }
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// The common documents without nlohmann's lexer, which handles one byte at a time: objects,
// arrays, plain strings, integers of up to 18 digits, literals. It feeds the same events to the
// same builder; anything else (escapes, non-ASCII, fractions, long numbers, any error) returns
// false, and the caller starts over with the full parser so every answer, errors included, is
// the full parser's.
class PlainParser {
 public:
  PlainParser(std::string_view text, Builder& builder)
      : p_(text.data()), end_(text.data() + text.size()), builder_(builder) {}

  bool run() {
    skip_space();
    if (!value()) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  // Past this the full parser, which does not recurse, takes over.
  static constexpr int MAX_DEPTH = 256;

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object();
      case '[':
        return array();
      case '"': {
        std::string text;
        return string(text) && builder_.string(text);
      }
      case 't':
        return literal("true") && builder_.boolean(true);
      case 'f':
        return literal("false") && builder_.boolean(false);
      case 'n':
        return literal("null") && builder_.null();
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  bool string(std::string& out) {
    const char* start = p_ + 1;
    const void* quote = std::memchr(start, '"', static_cast<std::size_t>(end_ - start));
    if (quote == nullptr) return false;
    const char* stop = static_cast<const char*>(quote);
    if (!is_plain_text(start, static_cast<std::size_t>(stop - start))) return false;
    out.assign(start, stop);
    p_ = stop + 1;
    return true;
  }

  bool number() {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ - digits > 18) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return false;
    std::uint64_t v = 0;
    for (const char* d = digits; d < p_; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
    if (negative) return builder_.number_integer(-static_cast<Json::number_integer_t>(v));
    return builder_.number_unsigned(v);
  }

  bool object() {
    if (++depth_ > MAX_DEPTH) return false;
    ++p_;
    if (!builder_.start_object(static_cast<std::size_t>(-1))) return false;
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return builder_.end_object();
    }
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return false;
      std::string name;
      if (!string(name) || !builder_.key(name)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      if (!value()) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      --depth_;
      return builder_.end_object();
    }
  }

  bool array() {
    if (++depth_ > MAX_DEPTH) return false;
    ++p_;
    if (!builder_.start_array(static_cast<std::size_t>(-1))) return false;
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return builder_.end_array();
    }
    for (;;) {
      skip_space();
      if (!value()) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      --depth_;
      return builder_.end_array();
    }
  }

  const char* p_;
  const char* end_;
  Builder& builder_;
  int depth_ = 0;
};

void append_plain_string(std::string& out, const std::string& text) {
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

// Compact text for values made only of what PlainParser reads (and booleans, null, any
// integer); false for anything else, which then goes to nlohmann's writer whole.
bool dump_plain(const Json& value, std::string& out, int depth) {
  if (depth > 256) return false;
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: {
      char buf[24];
      auto [end, ec] = value.is_number_unsigned()
                           ? std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>())
                           : std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
      if (ec != std::errc()) return false;
      out.append(buf, end);
      return true;
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (!is_plain_text(text.data(), text.size())) return false;
      append_plain_string(out, text);
      return true;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!dump_plain(item, out, depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, item] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!is_plain_text(name.data(), name.size())) return false;
        append_plain_string(out, name);
        out.push_back(':');
        if (!dump_plain(item, out, depth + 1)) return false;
      }
      out.push_back('}');
      return true;
    }
    default:
      return false;
  }
}

std::string describe_string(const std::string& text) {
  std::string out = "string \"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Plain decimal with the shortest digits that read back, always with a decimal point:
// "1.5", "100000000000000000000.0", "0.0001".
std::string format_float(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return Json(v).dump();
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  auto e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // inf, nan
  std::string out;
  std::string_view mantissa = sci.substr(0, e);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // digits d0 d1 d2 ... with the decimal point after d(exponent)
  int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

Result<Json> parse_json(std::string_view text, const ParseOptions& options) {
  if (!options.allow_bom && text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return invalid_data("byte-order mark before the JSON value at line 1 column 1");
  }
  {
    Builder plain(options);
    if (PlainParser(text, plain).run()) return std::move(plain.root());
    // Refused for its size on the way: the full parser would build the same values.
    if (plain.exceeded())
      return with_detail(invalid_data(plain.error()), ValueBytesExceeded{options.max_value_bytes});
  }
  Builder builder(options);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    return invalid_data(strip_exception_prefix(ex.what()));
  }
  if (builder.exceeded())
    return with_detail(invalid_data(builder.error()), ValueBytesExceeded{options.max_value_bytes});
  if (!parsed) {
    return invalid_data(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return std::move(builder.root());
}

Result<std::string> dump_json(const Json& value) {
  std::string plain;
  if (dump_plain(value, plain, 0)) return plain;
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& ex) {
    return invalid_data(strip_exception_prefix(ex.what()));
  }
}

Result<std::string> dump_json_pretty(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& ex) {
    return invalid_data(strip_exception_prefix(ex.what()));
  }
}

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_float(value.get<double>()) + "`";
    case Json::value_t::string:
      return describe_string(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      return "discarded value";
  }
  return "value";
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

Error missing_field(std::string_view key) { return invalid_data("missing field `" + std::string(key) + "`"); }

Error duplicate_field(std::string_view key) {
  return invalid_data("duplicate field `" + std::string(key) + "`");
}

Error invalid_type(const Json& value, std::string_view expected) {
  return invalid_data("invalid type: " + describe_json(value) + ", expected " + std::string(expected));
}

Error invalid_value(const Json& value, std::string_view expected) {
  return invalid_value_described(describe_json(value), expected);
}

Error invalid_value_described(std::string_view description, std::string_view expected) {
  return invalid_data("invalid value: " + std::string(description) + ", expected " + std::string(expected));
}

Error invalid_length(std::size_t count, std::string_view expected) {
  return invalid_data("invalid length " + std::to_string(count) + ", expected " + std::string(expected));
}

Error unknown_variant(std::string_view got, std::span<const std::string_view> expected) {
  return invalid_data("unknown variant `" + std::string(got) + "`, expected " + one_of(expected));
}

Error no_untagged_match(std::string_view enum_name) {
  return invalid_data("data did not match any variant of untagged enum " + std::string(enum_name));
}

namespace json_detail {

std::string struct_text(std::string_view name) { return "struct " + std::string(name); }

std::string element_text(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

}  // namespace json_detail

}  // namespace orv::base
