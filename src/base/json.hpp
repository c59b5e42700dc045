#pragma once
// Table-driven JSON mapping of plain records on nlohmann::ordered_json.
//
// A record declares its fields once, in order, with a free function found by argument-dependent
// lookup next to the struct; one generic reader and one writer walk that table:
//
//   struct ResizeReq {
//     std::uint64_t session_id = 0;
//     std::uint16_t rows = 0;
//     std::optional<std::string> by;          // std::optional for optional values
//     bool ack = true;                        // the member initialiser is the default
//   };
//   constexpr auto json_record(const ResizeReq*) {
//     using namespace orv::base::json;
//     return record("ResizeReq", field("session_id", &ResizeReq::session_id),  // required
//                   field("rows", &ResizeReq::rows),
//                   field("by", &ResizeReq::by, null_if_absent),                // written as null
//                   field("ack", &ResizeReq::ack, with_default));
//   }
//   Json j = write_json(req);                  // object, keys in table order
//   Result<ResizeReq> r = read_json<ResizeReq>(j);
//
// Field kinds: `required` (missing key: "missing field `x`"), `with_default` (missing key keeps
// the member initialiser; a present null still fails), `null_if_absent` (std::optional; missing
// or null reads absent, written as null), `omit_if_absent` (std::optional; left out when absent).
// `.strict_array()` on a kind makes the element mandatory in the array form as well.
// A record also reads from a JSON array of its field values unless declared `.no_array()`.
//
// Enums map to strings with `constexpr auto json_variants(MyEnum)` returning
// std::array<orv::base::Variant<MyEnum>, N>. Types with their own rules provide
// `Json json_write(const T&)` and `Status json_read(const Json&, T&)` (ADL) and then work
// anywhere a field type is expected. Every mapping error is invalid-data with the reader's
// message ("missing field `x`", "invalid type: null, expected a string", ...).
//
// Text: parse_json() with ParseOptions (byte-order mark, repeated keys, nesting depth), then
// read_json(); dump_json()/dump_json_pretty() to write.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace orv::base {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Text

struct ParseOptions {
  // A UTF-8 byte-order mark before the value; refused unless allowed.
  bool allow_bom = false;
  // Refuse a key repeated inside any object ("duplicate field `k`"); otherwise the last value
  // wins, kept at the position of the first.
  bool refuse_duplicate_keys = false;
  // Keys that may occur only once in the top-level object even when repeats are otherwise kept.
  std::vector<std::string> unique_top_level_keys;
  // Deeper nesting of arrays and objects is refused as invalid data, so a hostile document
  // cannot exhaust the stack of whoever walks the value later.
  std::size_t max_depth = 128;
  // About the memory the value may take once built (each value, string, container and object
  // entry with what the allocator adds to it; 0: no bound). A document past it is refused as
  // invalid data, "document too large to decode: its values would take more than {} bytes", with
  // a ValueBytesExceeded detail, as soon as what was built so far is past it: a document of a
  // few bytes a value can cost twenty times its text otherwise.
  std::size_t max_value_bytes = 0;
  // When not 0, containers this deep are kept empty: what they hold is read and checked (its
  // syntax and depth) but costs nothing, so a document's top can be read whatever is below it.
  std::size_t kept_depth = 0;
};

// The detail of a document refused for max_value_bytes.
struct ValueBytesExceeded {
  std::size_t limit = 0;
  friend bool operator==(const ValueBytesExceeded&, const ValueBytesExceeded&) = default;
};

Result<Json> parse_json(std::string_view text, const ParseOptions& options = {});
// Compact text, no whitespace between tokens; fails only on strings that are not UTF-8.
Result<std::string> dump_json(const Json& value);
// Two-space indent, no trailing newline.
Result<std::string> dump_json_pretty(const Json& value);

// ---------------------------------------------------------------------------------------------
// Mapping errors (all invalid-data)

// How a refused value is shown: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe_json(const Json& value);
// "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);

Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error invalid_type(const Json& value, std::string_view expected);
Error invalid_value(const Json& value, std::string_view expected);
Error invalid_value_described(std::string_view description, std::string_view expected);
Error invalid_length(std::size_t count, std::string_view expected);
Error unknown_variant(std::string_view got, std::span<const std::string_view> expected);
// For readers that try several shapes in turn: "data did not match any variant of untagged enum {}".
Error no_untagged_match(std::string_view enum_name);

// ---------------------------------------------------------------------------------------------
// Declarations

struct FieldKind {
  bool object_required = true;  // a missing key fails (non-optional members only)
  bool array_required = true;   // a missing array element fails
  bool omit_absent = false;     // an absent optional is left out when written

  constexpr FieldKind strict_array() const { return {object_required, true, omit_absent}; }
};

namespace json {
inline constexpr FieldKind required{true, true, false};
inline constexpr FieldKind with_default{false, false, false};
inline constexpr FieldKind null_if_absent{false, false, false};
inline constexpr FieldKind omit_if_absent{false, false, true};
}  // namespace json

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  FieldKind kind;
};

template <class T, class... Fs>
struct Record {
  std::string_view name;
  std::tuple<Fs...> fields;
  bool array_form = true;

  constexpr Record no_array() const { return Record{name, fields, false}; }
};

template <class E>
struct Variant {
  E value;
  std::string_view name;
};

namespace json {
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, FieldKind kind = required) {
  return Field<T, M>{name, member, kind};
}

template <class T, class... Ms>
constexpr auto record(std::string_view name, Field<T, Ms>... fields) {
  return Record<T, Field<T, Ms>...>{name, std::tuple<Field<T, Ms>...>{fields...}, true};
}
}  // namespace json

// ---------------------------------------------------------------------------------------------
// Detection

template <class T>
concept JsonRecordType = requires { json_record(static_cast<const T*>(nullptr)); };

template <class T>
concept JsonEnumType = std::is_enum_v<T> && requires(T v) { json_variants(v); };

template <class T>
concept JsonCustomType = requires(const T& v, const Json& j, T& out) {
  { json_write(v) } -> std::same_as<Json>;
  { json_read(j, out) } -> std::same_as<Status>;
};

namespace json_detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1)
      return "i8";
    else if constexpr (sizeof(I) == 2)
      return "i16";
    else if constexpr (sizeof(I) == 4)
      return "i32";
    else
      return "i64";
  } else {
    if constexpr (sizeof(I) == 1)
      return "u8";
    else if constexpr (sizeof(I) == 2)
      return "u16";
    else if constexpr (sizeof(I) == 4)
      return "u32";
    else
      return "u64";
  }
}

template <class Tuple, class Fn, std::size_t... I>
void for_each_indexed(const Tuple& t, Fn&& fn, std::index_sequence<I...>) {
  (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}
template <class Tuple, class Fn>
void for_each_indexed(const Tuple& t, Fn&& fn) {
  for_each_indexed(t, fn, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

std::string struct_text(std::string_view name);
std::string element_text(std::string_view name, std::size_t count);
}  // namespace json_detail

template <class T>
Json write_json(const T& value);
template <class T>
Status read_json_into(const Json& json, T& out);

template <class T>
Result<T> read_json(const Json& json) {
  T value{};
  ORV_TRY(read_json_into(json, value));
  return value;
}

// Parse text, then read it as T.
template <class T>
Result<T> parse_record(std::string_view text, const ParseOptions& options = {}) {
  ORV_TRY_ASSIGN(Json json, parse_json(text, options));
  return read_json<T>(json);
}

// ---------------------------------------------------------------------------------------------
// Implementation

namespace json_detail {

template <class I>
Status read_integer(const Json& json, I& out) {
  constexpr std::string_view name = int_name<I>();
  if (json.is_number_unsigned()) {
    auto u = json.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return invalid_value(json, name);
    out = static_cast<I>(u);
    return ok();
  }
  if (json.is_number_integer()) {
    auto s = json.get<std::int64_t>();
    if constexpr (std::is_signed_v<I>) {
      if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          s > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
        return invalid_value(json, name);
    } else {
      if (s < 0 || static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return invalid_value(json, name);
    }
    out = static_cast<I>(s);
    return ok();
  }
  return invalid_type(json, name);
}

template <class E>
Status read_enum(const Json& json, E& out) {
  constexpr auto variants = json_variants(E{});
  std::array<std::string_view, variants.size()> names{};
  for (std::size_t i = 0; i < variants.size(); ++i) names[i] = variants[i].name;
  auto find = [&](std::string_view name) -> const Variant<E>* {
    for (const auto& v : variants) {
      if (v.name == name) return &v;
    }
    return nullptr;
  };
  if (json.is_string()) {
    const auto& text = json.get_ref<const std::string&>();
    const auto* v = find(text);
    if (v == nullptr) return unknown_variant(text, names);
    out = v->value;
    return ok();
  }
  if (json.is_object()) {
    if (json.size() != 1) return invalid_value_described("map", "map with a single key");
    auto it = json.begin();
    const auto* v = find(it.key());
    if (v == nullptr) return unknown_variant(it.key(), names);
    if (!it.value().is_null()) return invalid_type(it.value(), "unit");
    out = v->value;
    return ok();
  }
  return invalid_type(json, "string or map");
}

template <class E>
Json write_enum(E value) {
  constexpr auto variants = json_variants(E{});
  for (const auto& v : variants) {
    if (v.value == value) return Json(std::string(v.name));
  }
  return Json(nullptr);
}

template <class T, class M>
Status read_member(const Field<T, M>& f, const Json& json, T& out) {
  return read_json_into(json, out.*(f.member));
}

template <class T>
Status read_record(const Json& json, T& out) {
  constexpr auto rec = json_record(static_cast<const T*>(nullptr));
  using Fields = std::remove_cvref_t<decltype(rec.fields)>;
  constexpr std::size_t n = std::tuple_size_v<Fields>;
  T value{};
  if (json.is_object()) {
    std::array<bool, n> seen{};
    for (auto it = json.begin(); it != json.end(); ++it) {
      const std::string& key = it.key();
      Status st;
      for_each_indexed(rec.fields, [&](auto index, const auto& f) {
        if (st.ok() && !seen[index] && f.name == key) {
          seen[index] = true;
          st = read_member(f, it.value(), value);
        }
      });
      if (!st.ok()) return st;
    }
    Status missing;
    for_each_indexed(rec.fields, [&](auto index, const auto& f) {
      using M = std::remove_cvref_t<decltype(value.*(f.member))>;
      if (missing.ok() && !seen[index] && f.kind.object_required && !is_optional<M>::value)
        missing = missing_field(f.name);
    });
    if (!missing.ok()) return missing;
    out = std::move(value);
    return ok();
  }
  if (json.is_array() && rec.array_form) {
    const std::size_t len = json.size();
    Status st;
    for_each_indexed(rec.fields, [&](auto index, const auto& f) {
      if (!st.ok()) return;
      if (index < len) {
        st = read_member(f, json[static_cast<std::size_t>(index)], value);
      } else if (f.kind.array_required) {
        st = invalid_length(index, element_text(rec.name, n));
      }
    });
    if (!st.ok()) return st;
    if (len > n) return invalid_length(len, "fewer elements in array");
    out = std::move(value);
    return ok();
  }
  return invalid_type(json, struct_text(rec.name));
}

template <class T>
Json write_record(const T& value) {
  constexpr auto rec = json_record(static_cast<const T*>(nullptr));
  Json obj = Json::object();
  for_each_indexed(rec.fields, [&](auto, const auto& f) {
    const auto& member = value.*(f.member);
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (is_optional<M>::value) {
      if (!member.has_value() && f.kind.omit_absent) return;
    }
    // Field names are unique, so append without the ordered map's linear lookup.
    obj.template get_ref<Json::object_t&>().emplace_back(std::string(f.name), write_json(member));
  });
  return obj;
}

}  // namespace json_detail

template <class T>
Json write_json(const T& value) {
  using namespace json_detail;
  if constexpr (JsonCustomType<T>) {
    return json_write(value);
  } else if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json(value);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>)
      return Json(static_cast<std::int64_t>(value));
    else
      return Json(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Json(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json(value);
  } else if constexpr (is_optional<T>::value) {
    if (!value.has_value()) return Json(nullptr);
    return write_json(*value);
  } else if constexpr (is_vector<T>::value) {
    Json arr = Json::array();
    for (const auto& element : value) arr.push_back(write_json(element));
    return arr;
  } else if constexpr (is_string_map<T>::value) {
    Json obj = Json::object();
    auto& entries = obj.template get_ref<Json::object_t&>();
    for (const auto& [k, v] : value) entries.emplace_back(k, write_json(v));
    return obj;
  } else if constexpr (JsonEnumType<T>) {
    return write_enum(value);
  } else {
    static_assert(JsonRecordType<T>, "type has no JSON mapping");
    return write_record(value);
  }
}

template <class T>
Status read_json_into(const Json& json, T& out) {
  using namespace json_detail;
  if constexpr (JsonCustomType<T>) {
    return json_read(json, out);
  } else if constexpr (std::is_same_v<T, Json>) {
    out = json;
    return ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!json.is_boolean()) return invalid_type(json, "a boolean");
    out = json.get<bool>();
    return ok();
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(json, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!json.is_number()) return invalid_type(json, sizeof(T) == 4 ? "f32" : "f64");
    out = json.get<T>();
    return ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!json.is_string()) return invalid_type(json, "a string");
    out = json.get_ref<const std::string&>();
    return ok();
  } else if constexpr (is_optional<T>::value) {
    if (json.is_null()) {
      out.reset();
      return ok();
    }
    typename T::value_type inner{};
    ORV_TRY(read_json_into(json, inner));
    out = std::move(inner);
    return ok();
  } else if constexpr (is_vector<T>::value) {
    if (!json.is_array()) return invalid_type(json, "a sequence");
    T items;
    items.reserve(json.size());
    for (const auto& element : json) {
      typename T::value_type item{};
      ORV_TRY(read_json_into(element, item));
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return ok();
  } else if constexpr (is_string_map<T>::value) {
    if (!json.is_object()) return invalid_type(json, "a map");
    T items;
    for (auto it = json.begin(); it != json.end(); ++it) {
      typename T::mapped_type item{};
      ORV_TRY(read_json_into(it.value(), item));
      items.insert_or_assign(it.key(), std::move(item));
    }
    out = std::move(items);
    return ok();
  } else if constexpr (JsonEnumType<T>) {
    return read_enum(json, out);
  } else {
    static_assert(JsonRecordType<T>, "type has no JSON mapping");
    return read_record(json, out);
  }
}

}  // namespace orv::base
