/*
 * Checks how JSON text becomes C++ records and how records become text again, often down to the
 * exact wording of an error. Small types defined here carry a constexpr description, json_variants
 * for an enum and json_record for a struct, and read_json, write_json and parse_record work from
 * those descriptions. Two helpers feed the tables: parse turns text into a Json value, and
 * read_error runs it through the Sample record and gives one string to compare. The later tests
 * leave records aside and check the parser's options and limits, the error builders and the two
 * writers.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orv::base {
namespace {

enum class Mode { Viewer, Control, Take };
// The argument only selects the overload by type, so it has no name. The order of the array shows
// in messages: an unknown name is answered with "expected one of `viewer`, `control`, `take`", in
// this sequence.
constexpr auto json_variants(Mode) {
  using V = Variant<Mode>;
  return std::array{V{Mode::Viewer, "viewer"}, V{Mode::Control, "control"}, V{Mode::Take, "take"}};
}

// The initializers matter to the tests: a field described with_default keeps its initializer when
// the key is absent, so a minimal object gives mode Control and ack true. Changing one here
// changes the expected text in DefaultsAndWriting.
struct Sample {
  std::string program;
  std::vector<std::string> args;
  // The initializer does not make this field optional. Its description has no policy, so an object
  // without the key fails with "missing field `rows`".
  std::uint16_t rows = 0;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  Mode mode = Mode::Control;
  bool ack = true;
  std::optional<std::uint64_t> op_id;
  std::int32_t code = 0;
};
// The pointer is a tag that picks the overload and is not read. The order of the fields is part of
// the contract: it sets the position of each value in the array form and the order of keys on
// writing.
constexpr auto json_record(const Sample*) {
  using namespace json;
  // A field without a policy is required, as program and rows are. The two optionals differ only
  // when empty: cwd is written as null, while op_id disappears from the output. Adding a field
  // changes the "9 elements" in the array messages.
  return record("Sample", field("program", &Sample::program), field("args", &Sample::args, with_default),
                field("rows", &Sample::rows), field("cwd", &Sample::cwd, null_if_absent),
                field("env", &Sample::env, with_default), field("mode", &Sample::mode, with_default),
                field("ack", &Sample::ack, with_default), field("op_id", &Sample::op_id, omit_if_absent),
                field("code", &Sample::code, with_default));
}

// A record with a single required field, which brings out the singular wording "with 1 element"
// and serves as the element type of Nested.
struct One {
  std::uint64_t id = 0;
};
constexpr auto json_record(const One*) { return json::record("One", json::field("id", &One::id)); }

struct Strict {
  std::uint32_t a = 0;
  std::optional<std::string> b;
  std::optional<std::string> c;
};
// The no_array call at the end turns the array form off, so "[1]" is refused for its type, as a
// sequence, and its length is not looked at.
constexpr auto json_record(const Strict*) {
  using namespace json;
  return record("Strict", field("a", &Strict::a), field("b", &Strict::b, omit_if_absent.strict_array()),
                field("c", &Strict::c, omit_if_absent))
      .no_array();
}

// Pairs a list of records with a free Json value, to show that reading recurses into elements and
// that a Json field takes whatever stands there, null included.
struct Nested {
  std::vector<One> items;
  Json any;
};
constexpr auto json_record(const Nested*) {
  using namespace json;
  return record("Nested", field("items", &Nested::items, with_default),
                field("any", &Nested::any, with_default));
}

// A text that does not parse marks the test as failed but does not stop it: the caller gets a null
// Json and goes on, so a second mismatch may follow the first.
Json parse(std::string_view text) {
  auto r = parse_json(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : Json();
}

// Returning "ok" for success lets a table hold good and bad inputs in the same column. Each
// failure that passes through here must also be of kind InvalidData, so the tables need not repeat
// that.
std::string read_error(std::string_view text) {
  auto r = read_json<Sample>(parse(text));
  if (r.ok()) return "ok";
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
  return r.error().message;
}

// The number rows pin the formatting. 2.0 keeps its fraction so that it cannot be taken for an
// integer, and 1e-4 is written without an exponent. 18446744073709551616 is 2^64, one past the
// largest 64-bit unsigned integer, so it is described as floating point, with its shortest digits
// padded by zeros.
TEST(JsonDescribe, Values) {
  struct Case {
    const char* text;
    const char* description;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"1.5", "floating point `1.5`"},
      {"-0.25", "floating point `-0.25`"},
      {"1e-4", "floating point `0.0001`"},
      {"2.0", "floating point `2.0`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"\"x\"", "string \"x\""},
      {R"("a\"b\\c")", R"(string "a\"b\\c")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_json(parse(c.text)), c.description) << c.text;
}

// Two kinds of refusal are kept apart: a number of the right kind but out of range is an "invalid
// value" (70000 or -1 for u16), while a wrong kind is an "invalid type" (1.5 for u16). A default
// covers an absent key only, so "args":null still fails, whereas the optional cwd accepts null. An
// enum may come as a string or as a map with one key whose value is null. Unknown keys such as
// "extra" are skipped.
TEST(JsonRecord, ObjectReadErrors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"program":"sh","rows":1})", "ok"},
      {R"({"rows":1})", "missing field `program`"},
      {R"({"program":"sh"})", "missing field `rows`"},
      {R"({"Program":"sh","rows":1})", "missing field `program`"},
      {R"({"program":5,"rows":1})", "invalid type: integer `5`, expected a string"},
      {R"({"program":"sh","rows":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"program":"sh","rows":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"program":"sh","rows":65535})", "ok"},
      {R"({"program":"sh","rows":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"program":"sh","rows":1,"code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"program":"sh","rows":1,"code":-2147483648})", "ok"},
      {R"({"program":"sh","rows":1,"args":null})", "invalid type: null, expected a sequence"},
      {R"({"program":"sh","rows":1,"args":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"program":"sh","rows":1,"env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"program":"sh","rows":1,"env":[]})", "invalid type: sequence, expected a map"},
      {R"({"program":"sh","rows":1,"ack":null})", "invalid type: null, expected a boolean"},
      {R"({"program":"sh","rows":1,"cwd":null})", "ok"},
      {R"({"program":"sh","rows":1,"mode":"Take"})",
       "unknown variant `Take`, expected one of `viewer`, `control`, `take`"},
      {R"({"program":"sh","rows":1,"mode":null})", "invalid type: null, expected string or map"},
      {R"({"program":"sh","rows":1,"mode":{"take":null}})", "ok"},
      {R"({"program":"sh","rows":1,"mode":{"take":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"program":"sh","rows":1,"mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"program":"sh","rows":1,"mode":{"a":null,"b":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"program":"sh","rows":1,"op_id":"7"})", "invalid type: string \"7\", expected u64"},
      {R"({"program":"sh","rows":1,"extra":{"deep":[1,2]}})", "ok"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"(4)", "invalid type: integer `4`, expected struct Sample"},
      {R"("s")", "invalid type: string \"s\", expected struct Sample"},
      // Keys are examined in payload order: the first fault found is reported.
      {R"({"rows":"x","program":5})", "invalid type: string \"x\", expected u16"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

// Values are matched to fields by position. For ["sh"], position 1 (args) falls back to its
// default and position 2 (rows) cannot, so the message says 2 although the array holds one
// element. With too many elements the number is the array's whole length instead: nine fields and
// ten values give 10.
TEST(JsonRecord, ArrayForm) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      // The position of the first required field the array lacks (args has a default).
      {R"(["sh"])", "invalid length 2, expected struct Sample with 9 elements"},
      {R"([])", "invalid length 0, expected struct Sample with 9 elements"},
      {R"(["sh",[],3])", "ok"},
      {R"(["sh",[],3,null,{},"take",false,7,-5])", "ok"},
      {R"(["sh",[],3,null,{},"take",false,7,-5,1])", "invalid length 10, expected fewer elements in array"},
      {R"(["sh",null,3])", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;

  auto one = read_json<One>(parse("[4]"));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->id, 4u);
  EXPECT_EQ(read_json<One>(parse("[]")).error().message,
            "invalid length 0, expected struct One with 1 element");
  EXPECT_EQ(read_json<One>(parse("[1,2]")).error().message,
            "invalid length 2, expected fewer elements in array");

  // Apart from cwd, the values after the first differ from the defaults, so a value that landed in
  // the wrong place or was dropped would show below.
  auto full = read_json<Sample>(parse(R"(["sh",["-c"],3,null,{"B":"2","A":"1"},"take",false,7,-5])"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->args, std::vector<std::string>{"-c"});
  EXPECT_EQ(full->mode, Mode::Take);
  EXPECT_FALSE(full->ack);
  EXPECT_EQ(full->op_id, 7u);
  EXPECT_EQ(full->code, -5);
  // The input lists B before A; std::map keeps its keys sorted, so A comes first.
  EXPECT_EQ(full->env.begin()->first, "A");
}

// Reads the smallest valid object, writes it, then fills the optional fields and makes the round
// trip through text.
TEST(JsonRecord, DefaultsAndWriting) {
  auto r = read_json<Sample>(parse(R"({"program":"sh","rows":2})"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->args.empty());
  EXPECT_FALSE(r->cwd.has_value());
  EXPECT_TRUE(r->ack);
  EXPECT_EQ(r->mode, Mode::Control);
  EXPECT_FALSE(r->op_id.has_value());

  // Absent optionals: one written as null, one left out; keys in declaration order.
  EXPECT_EQ(
      *dump_json(write_json(*r)),
      R"({"program":"sh","args":[],"rows":2,"cwd":null,"env":{},"mode":"control","ack":true,"code":0})");
  // This is 2^64 - 1, the largest value the field can hold. A double cannot represent it, so a
  // detour through floating point on writing or reading would change its digits.
  r->op_id = 18446744073709551615ull;
  // Inserted as b, a but expected as a, b in the text, since the map's order decides and not the
  // order of insertion.
  r->env = {{"b", "2"}, {"a", "1"}};
  auto text = *dump_json(write_json(*r));
  EXPECT_EQ(
      text,
      R"({"program":"sh","args":[],"rows":2,"cwd":null,"env":{"a":"1","b":"2"},"mode":"control","ack":true,)"
      R"("op_id":18446744073709551615,"code":0})");
  auto back = parse_record<Sample>(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->op_id, 18446744073709551615ull);
}

TEST(JsonRecord, ArrayRequiredOptionalAndNoArray) {
  // Both optionals are absent here and are left out again on writing, so the output equals the
  // input.
  auto r = read_json<Strict>(parse(R"({"a":1})"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->b.has_value());
  EXPECT_EQ(*dump_json(write_json(*r)), R"({"a":1})");
  EXPECT_EQ(read_json<Strict>(parse("[1]")).error().message,
            "invalid type: sequence, expected struct Strict");
  // 4294967296 is 2^32, one more than a u32 can hold.
  EXPECT_EQ(read_json<Strict>(parse(R"({"a":4294967296})")).error().message,
            "invalid value: integer `4294967296`, expected u32");
}

TEST(JsonRecord, NestedRecordsAndAnyValues) {
  // The two elements use different forms, an object and an array, within one list; the form is
  // chosen for each record by itself.
  auto r = read_json<Nested>(parse(R"({"items":[{"id":1},[2]],"any":null})"));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[1].id, 2u);
  EXPECT_TRUE(r->any.is_null());
  // An inner record's message comes up unchanged, with neither the index nor the name of the outer
  // field added.
  EXPECT_EQ(read_json<Nested>(parse(R"({"items":[{}]})")).error().message, "missing field `id`");
  EXPECT_EQ(read_json<Nested>(parse(R"({"items":[5]})")).error().message,
            "invalid type: integer `5`, expected struct One");
  auto any = read_json<Nested>(parse(R"({"any":{"x":[1,"a"]}})"));
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(*dump_json(any->any), R"({"x":[1,"a"]})");
}

TEST(JsonParse, RepeatedKeys) {
  // The last value wins but the key keeps its first place: a becomes 3 and still stands before b.
  auto last = parse_json(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*dump_json(*last), R"({"a":3,"b":2})");

  // The repeat sits inside "x" on purpose: this option reaches nested objects, not just the
  // outermost one.
  ParseOptions strict;
  strict.refuse_duplicate_keys = true;
  EXPECT_EQ(parse_json(R"({"x":{"a":1,"a":3}})", strict).error().message, "duplicate field `a`");

  // This option is narrower in two ways. It guards only the keys it names, so "other" may repeat,
  // and only in the outermost object, so "kind" may repeat inside "p".
  ParseOptions top;
  top.unique_top_level_keys = {"kind"};
  EXPECT_EQ(parse_json(R"({"kind":"a","kind":"b"})", top).error().message, "duplicate field `kind`");
  EXPECT_TRUE(parse_json(R"({"other":1,"other":2,"p":{"kind":1,"kind":2}})", top).ok());

  // Many keys go through the index; repeats still land on the first position.
  std::string big = "{";
  // Writes k0 to k99, each followed by a comma, and the closing piece adds k5 again. That makes
  // 101 members but 100 distinct keys, and k5 must end up as 500 instead of 5.
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k5\":500}";
  auto many = parse_json(big);
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->size(), 100u);
  EXPECT_EQ((*many)["k5"], 500);
  EXPECT_EQ(parse_json(big, strict).error().message, "duplicate field `k5`");
}

TEST(JsonParse, ByteOrderMarkDepthAndSyntax) {
  // The three bytes are the UTF-8 form of U+FEFF. They are refused unless the caller asks for them
  // to be allowed.
  const std::string bom = "\xEF\xBB\xBF{}";
  EXPECT_FALSE(parse_json(bom).ok());
  ParseOptions allow;
  allow.allow_bom = true;
  EXPECT_TRUE(parse_json(bom, allow).ok());

  // 128 levels must still be accepted. The second text, with 100000 levels, must come back as an
  // ordinary error and not exhaust the stack.
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_TRUE(parse_json(deep).ok());
  std::string deeper(100000, '[');
  deeper += std::string(100000, ']');
  auto refused = parse_json(deeper);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");

  // Covers empty and unfinished input, text after the value, a trailing comma, single quotes, a
  // string that is not UTF-8, and a comment.
  for (const char* bad : {"", "{", "{} x", "[1,]", "{'a':1}", "\"\xff\"", "// c\n{}"}) {
    auto r = parse_json(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    // The message must be in the project's own words, without the prefix that the JSON library
    // puts on its exceptions.
    EXPECT_EQ(r.error().message.find("[json.exception"), std::string::npos);
  }
}

TEST(JsonErrors, Builders) {
  EXPECT_EQ(no_untagged_match("PidValue").message,
            "data did not match any variant of untagged enum PidValue");
  std::array<std::string_view, 2> two{"a", "b"};
  EXPECT_EQ(unknown_variant("c", two).message, "unknown variant `c`, expected one of `a`, `b`");
  // The same wording is expected from the reader for "mode":{} in ObjectReadErrors, so the two
  // must change together.
  EXPECT_EQ(invalid_value_described("map", "map with a single key").message,
            "invalid value: map, expected map with a single key");
}

// The pretty form indents by two spaces for each level but keeps an empty object or array on one
// line, as {} and [].
TEST(JsonWrite, CompactAndPretty) {
  Json j = parse(R"({"a":[1,{"b":null}],"c":{},"d":[]})");
  EXPECT_EQ(*dump_json(j), R"({"a":[1,{"b":null}],"c":{},"d":[]})");
  EXPECT_EQ(*dump_json_pretty(j),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {},\n  \"d\": []\n}");
  // Writing can fail: the byte 0xff is not valid UTF-8, so the result is an error and no text.
  EXPECT_FALSE(dump_json(Json(std::string("\xff"))).ok());
}

}  // namespace
}  // namespace orv::base
