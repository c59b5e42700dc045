// The plain-document shortcuts of parse_json and dump_json must answer exactly as nlohmann's
// own parser and writer do, for the documents they take and for those they hand back.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"

namespace orv::base {
namespace {

// Built on the first call and shared by the parse and dump tests. The numbers sit around the
// integer limits: 18 digits, 19 digits, the largest unsigned and the smallest signed 64-bit
// values, and one too large for either, which nlohmann reads as a float. Others carry escapes,
// repeated keys or deep nesting. One document is pieced together because a raw literal cannot hold
// the \xc3\xa9 escapes.
const std::vector<std::string>& documents() {
  static const std::vector<std::string> docs = {
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":3,"seq":17,"data_b64":"aGVsbG8="}})",
      R"({"a":[],"b":{},"c":[1,-2,0,-0,true,false,null],"d":"x y ~!"})",
      " \t\r\n{ \"spaced\" : [ 1 , 2 ] , \"k\" : { } } \n",
      R"([999999999999999999,-999999999999999999])",
      R"([1234567890123456789,18446744073709551615,-9223372036854775808,99999999999999999999])",
      R"([1.5,2e3,-0.0,1E-2])",
      R"(["esc\"aped","back\\slash","tab\t","\u00e9","caf)"
      "\xc3\xa9"
      R"("])",
      R"({"dup":1,"dup":2,"other":3})",
      R"({"nested":[[[[{"deep":[[]]}]]]]})",
      "\"just a string\"",
      "42",
      "-7",
      "null",
      "[\"\x7f\"]",
  };
  return docs;
}

TEST(JsonPlain, ParseMatchesTheFullParser) {
  for (const auto& doc : documents()) {
    auto ours = parse_json(doc);
    ASSERT_TRUE(ours.ok()) << doc << ": " << ours.error().message;
    Json theirs = Json::parse(doc);
    EXPECT_EQ(*ours, theirs) << doc;
    // Equality alone is too mild, since nlohmann compares numbers by value and takes 1 and 1.0 as
    // equal. Their texts differ, so the dump shows a wrong kind at any depth.
    EXPECT_EQ(ours->dump(), theirs.dump()) << doc;
    // Number kinds matter to the record readers, so compare them leaf by leaf via the text
    // and the types of the top level.
    EXPECT_EQ(ours->type(), theirs.type()) << doc;
  }
}

// nlohmann stores 7 as unsigned and -7 as signed, so each element's type is compared besides its
// value.
TEST(JsonPlain, IntegerKindsMatch) {
  auto parsed = parse_json("[0,-0,7,-7,999999999999999999,-999999999999999999]");
  ASSERT_TRUE(parsed.ok());
  Json theirs = Json::parse("[0,-0,7,-7,999999999999999999,-999999999999999999]");
  ASSERT_EQ(parsed->size(), theirs.size());
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    EXPECT_EQ((*parsed)[i].type(), theirs[i].type()) << i;
    EXPECT_EQ((*parsed)[i], theirs[i]) << i;
  }
}

TEST(JsonPlain, ErrorsAreTheFullParsersErrors) {
  for (std::string doc : {"{\"a\":1,}", "[1 2]", "{\"a\" 1}", "[01]", "{\"a\":tru}", "[1]x", "", "[\"open",
                          "{\"a\":1", "-", "[-]"}) {
    auto ours = parse_json(doc);
    // These rows ask for a refusal with some message that is free of nlohmann's "[json.exception"
    // prefix.
    ASSERT_FALSE(ours.ok()) << doc;
    EXPECT_FALSE(ours.error().message.empty()) << doc;
    EXPECT_EQ(ours.error().message.find("[json.exception"), std::string::npos) << doc;
  }
  ParseOptions strict;
  strict.refuse_duplicate_keys = true;
  auto dup = parse_json(R"({"a":1,"a":2})", strict);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "duplicate field `a`");
  ParseOptions top;
  // Only "kind" at the outermost level must be unique. The same key repeated inside "payload" is
  // accepted, and the last value, 2, wins.
  top.unique_top_level_keys = {"kind"};
  auto repeated = parse_json(R"({"kind":"a","payload":{"kind":1,"kind":2},"kind":"b"})", top);
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().message, "duplicate field `kind`");
  auto inner_ok = parse_json(R"({"kind":"a","payload":{"kind":1,"kind":2}})", top);
  ASSERT_TRUE(inner_ok.ok());
  EXPECT_EQ((*inner_ok)["payload"]["kind"], 2);
  ParseOptions shallow;
  // Four nested arrays against a limit of three.
  shallow.max_depth = 3;
  auto deep = parse_json("[[[[1]]]]", shallow);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(JsonPlain, DumpMatchesTheFullWriter) {
  std::vector<Json> values;
  for (const auto& doc : documents()) values.push_back(Json::parse(doc));
  // Brings in a base64 text of several thousand characters, a negative number and an unsigned one.
  values.push_back(Json{{"data_b64", b64_encode(as_bytes(std::string(5000, 'q')))}, {"n", -12}, {"u", 12u}});
  // The literal is split because the 'b' would otherwise be taken as a further digit of \x01.
  values.push_back(Json{{"ctl", std::string("a\x01"
                                            "b")},
                        {"quote", "say \"hi\""}});
  values.push_back(Json::array({1.25, Json::object(), Json::array(), nullptr, true}));
  values.push_back(Json(std::numeric_limits<std::int64_t>::min()));
  values.push_back(Json(std::numeric_limits<std::uint64_t>::max()));
  for (const auto& value : values) {
    auto ours = dump_json(value);
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(*ours, value.dump()) << value.dump();
  }
  // A lone 0xff is not UTF-8. nlohmann's own dump() throws on it, so it cannot join the list
  // above; dump_json must return an error instead.
  auto bad = dump_json(Json(std::string("\xff")));
  EXPECT_FALSE(bad.ok());
}

TEST(JsonPlain, LongBase64RoundTrips) {
  // 70000 is 3 * 23333 + 1, so the text is 93336 symbols long and ends in "==".
  Bytes data(70000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  Json value{{"stream_id", 4}, {"data_b64", b64_encode(data)}, {"op_id", nullptr}, {"finish", false}};
  auto text = dump_json(value);
  ASSERT_TRUE(text.ok());
  auto back = parse_json(*text);
  ASSERT_TRUE(back.ok());
  // The 4 is a signed number in value and reads back as unsigned; == compares by value and still
  // holds.
  EXPECT_EQ(*back, value);
  auto decoded = b64_decode((*back)["data_b64"].get<std::string>());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, data);
}

}  // namespace
}  // namespace orv::base
