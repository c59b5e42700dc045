/*
 * Pins the JSON form of a subnet registry from both sides: parse_registry turns text into
 * instances and labels, and registry_text turns them back into text. The read tests feed in
 * literal JSON and check either the fields or the refusal. The write tests compare the output byte
 * for byte, so a change of indentation, key order or field omission shows up. One test parses what
 * it has just written and compares it with the starting value, which ties the two directions
 * together.
 */
#include "net/registry.hpp"

#include <gtest/gtest.h>

namespace orv::net {
namespace {

// 'a' is a hex digit, so this has the form of a 32-byte key written out in hex.
const std::string kA(64, 'a');

TEST(Registry, MissingTopLevelKeysReadEmpty) {
  auto r = parse_registry("{}");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->by_id.empty());
  EXPECT_TRUE(r->node_labels.empty());
}

TEST(Registry, ReadsAllFieldsAndIgnoresUnknownKeys) {
  // The raw string is broken off to splice in kA. It carries an unknown key at two levels, "extra"
  // inside the instance and "other" beside the two maps, and neither may make the read fail.
  auto r = parse_registry(R"({"by_id":{"m1":[{"node":")" + kA +
                          R"(","status":"Dormant","epoch":3,"resources":"r","last_active_ms":12,
      "shell_adapters":["bash"],"node_label":"box","machine_id":"mid","endpoint_type":"t","extra":1}]},
      "node_labels":{"x":{"label":"L","epoch":2}},"other":true})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const Instance& i = r->by_id.at("m1").at(0);
  EXPECT_EQ(i.node, kA);
  EXPECT_EQ(i.status, InstanceStatus::Dormant);
  EXPECT_EQ(i.epoch, 3u);
  EXPECT_EQ(i.resources, "r");
  EXPECT_EQ(i.last_active_ms, 12u);
  EXPECT_EQ(i.shell_adapters, std::vector<std::string>{"bash"});
  EXPECT_EQ(i.node_label, "box");
  EXPECT_EQ(i.machine_id, "mid");
  EXPECT_EQ(i.endpoint_type, "t");
  EXPECT_EQ(r->node_labels.at("x"), (NodeLabel{"L", 2}));
}

TEST(Registry, UnreadableFiles) {
  const std::string node = R"("node":")" + kA + R"(")";
  // required key missing
  EXPECT_FALSE(parse_registry(R"({"by_id":{"m":[{"status":"Active","epoch":1}]}})").ok());
  EXPECT_FALSE(parse_registry(R"({"by_id":{"m":[{)" + node + R"(,"epoch":1}]}})").ok());
  // A node label needs its epoch as much as an instance does.
  EXPECT_FALSE(parse_registry(R"({"node_labels":{"x":{"label":"L"}}})").ok());
  // repeated key, at any depth
  EXPECT_FALSE(parse_registry(R"({"by_id":{},"by_id":{}})").ok());
  EXPECT_FALSE(
      parse_registry(R"({"by_id":{"m":[{)" + node + R"(,"status":"Active","epoch":1,"epoch":2}]}})").ok());
  // wrong types, unknown status
  EXPECT_FALSE(parse_registry(R"({"by_id":{"m":[{)" + node + R"(,"status":"Active","epoch":"1"}]}})").ok());
  // Status names are matched by exact case: "Active" is read above, "active" is refused.
  EXPECT_FALSE(parse_registry(R"({"by_id":{"m":[{)" + node + R"(,"status":"active","epoch":1}]}})").ok());
  EXPECT_FALSE(parse_registry(R"({"by_id":[]})").ok());
  EXPECT_FALSE(parse_registry("not json").ok());
}

TEST(Registry, WritesPrettyInKeyOrderLeavingAbsentFieldsOut) {
  SubnetRegistry reg;
  Instance i;
  i.node = kA;
  i.status = InstanceStatus::Offline;
  i.epoch = 4;
  // The fields not set here (resources, last_active_ms, shell_adapters, machine_id, endpoint_type)
  // must not appear in the text as nulls or empty values.
  i.node_label = "box";
  reg.by_id["m1"].push_back(i);
  reg.node_labels["z"] = NodeLabel{"Z", 1};
  auto text = registry_text(reg);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n"
            "  \"by_id\": {\n"
            "    \"m1\": [\n"
            "      {\n"
            "        \"node\": \"" +
                kA +
                "\",\n"
                "        \"status\": \"Offline\",\n"
                "        \"epoch\": 4,\n"
                "        \"node_label\": \"box\"\n"
                "      }\n"
                "    ]\n"
                "  },\n"
                "  \"node_labels\": {\n"
                "    \"z\": {\n"
                "      \"label\": \"Z\",\n"
                "      \"epoch\": 1\n"
                "    }\n"
                "  }\n"
                "}");
  auto back = parse_registry(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, reg);
}

TEST(Registry, EmptyRegistryWritesBothKeys) {
  auto text = registry_text(SubnetRegistry{});
  ASSERT_TRUE(text.ok());
  // Both keys are written out even though the reader accepts "{}", and an empty map stays on one
  // line.
  EXPECT_EQ(*text, "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
}

}  // namespace
}  // namespace orv::net
