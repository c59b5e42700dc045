/*
 * Checks the JSON mapping of the session records and the event envelopes built from them. Input
 * text is parsed and read into typed records, then either the error message, the filled-in
 * defaults or the rewritten text is compared. Besides plain structs it covers two enum-like values
 * with their own reading rules: the subscribe intent, and the subscribe outcome, whose fields lie
 * beside the session id in one flat object. Unlike several network records, the session records
 * here write empty optionals as null.
 */
#include <gtest/gtest.h>

#include "ipc/msg.hpp"
#include "msg_test_support.hpp"

namespace orv::ipc {
namespace {

using namespace msgtest;

// Pins the exact refusal for malformed input, including which problem is reported: a number of the
// right type but out of range is an "invalid value", a number of the wrong type an "invalid type".
TEST(SessionRecords, MappingErrors) {
  // The count in "invalid length" is the position of the first required field left unfilled, not
  // the array's size: `["sh"]` has one element but reports 2, since the field at position 1 has a
  // default. Integer bounds are exact: 65535 fits u16 and 70000 does not, and -2147483649 is one
  // below the i32 minimum. An intent may be a name or a one-key map holding null. A role may be a
  // name or an index from 0 to 3, `by` is required for `busy_controlled`, and SubscribedReply
  // takes no array form.
  const Case cases[] = {
      {error_of<KillReq>, R"({"session_id":4,"x":[1],"y":null})", "ok"},
      {error_of<KillReq>, R"({"Session_id":4})", "missing field `session_id`"},
      {error_of<KillReq>, R"([4])", "ok"},
      {error_of<KillReq>, R"([])", "invalid length 0, expected struct KillReq with 1 element"},
      {error_of<KillReq>, R"([4,5])", "invalid length 2, expected fewer elements in array"},
      {error_of<KillReq>, R"(null)", "invalid type: null, expected struct KillReq"},
      {error_of<KillReq>, R"(4)", "invalid type: integer `4`, expected struct KillReq"},
      {error_of<KillReq>, R"({"session_id":-4})", "invalid value: integer `-4`, expected u64"},
      {error_of<KillReq>, R"({"session_id":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {error_of<InputReq>, R"({"session_id":1,"data_b64":""})", "ok"},
      {error_of<InputReq>, R"({"session_id":1,"data_b64":"","op_id":null})", "ok"},
      {error_of<InputReq>, R"({"session_id":1,"data_b64":"","ack":null})",
       "invalid type: null, expected a boolean"},
      {error_of<InputReq>, R"([1,"aGk="])", "ok"},
      {error_of<InputReq>, R"([1])", "invalid length 1, expected struct InputReq with 4 elements"},
      {error_of<ResizeReq>, R"({"session_id":1,"rows":70000,"cols":1})",
       "invalid value: integer `70000`, expected u16"},
      {error_of<ResizeReq>, R"({"session_id":1,"rows":-1,"cols":1})",
       "invalid value: integer `-1`, expected u16"},
      {error_of<ResizeReq>, R"({"session_id":1,"rows":65535,"cols":1})", "ok"},
      {error_of<ResizeReq>, R"({"session_id":1,"rows":2})", "missing field `cols`"},
      {error_of<SpawnReq>, R"({"program":"sh","rows":1,"cols":2})", "ok"},
      {error_of<SpawnReq>, R"({"program":"sh","rows":1,"cols":2,"endpoint":null})",
       "invalid type: null, expected a string"},
      {error_of<SpawnReq>, R"({"program":"sh","rows":1,"cols":2,"env":{"A":1}})",
       "invalid type: integer `1`, expected a string"},
      {error_of<SpawnReq>, R"({"program":"sh","rows":1,"cols":2,"args":"x"})",
       "invalid type: string \"x\", expected a sequence"},
      {error_of<SpawnReq>, R"({"program":"sh","rows":1,"cols":2,"env":[]})",
       "invalid type: sequence, expected a map"},
      {error_of<SpawnReq>, R"(["sh"])", "invalid length 2, expected struct SpawnReq with 8 elements"},
      {error_of<SubscribeReq>, R"({"session_id":1,"from_seq":0})", "ok"},
      {error_of<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":null})",
       "invalid type: null, expected string or map"},
      {error_of<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":"Take"})",
       "unknown variant `Take`, expected one of `viewer`, `control`, `take`"},
      {error_of<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":{"take":null}})", "ok"},
      {error_of<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":{"take":0}})",
       "invalid type: integer `0`, expected unit"},
      {error_of<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":{}})",
       "invalid value: map, expected map with a single key"},
      {error_of<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":5})",
       "invalid type: integer `5`, expected string or map"},
      {error_of<SubscribeReq>, R"({"session_id":1})", "missing field `from_seq`"},
      {error_of<SubscribeReq>, R"([1])", "invalid length 1, expected struct SubscribeReq with 4 elements"},
      {error_of<SubscribedReply>, R"({"session_id":1,"role":1})", "ok"},
      {error_of<SubscribedReply>, R"({"session_id":1,"role":4})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {error_of<SubscribedReply>, R"({"session_id":1,"role":-1})",
       "invalid type: integer `-1`, expected variant identifier"},
      {error_of<SubscribedReply>, R"({"session_id":1,"role":null})",
       "invalid type: null, expected variant identifier"},
      {error_of<SubscribedReply>, R"({"session_id":1,"role":"boss"})",
       "unknown variant `boss`, expected one of `controller`, `viewer`, `busy_controlled`, `took_control`"},
      {error_of<SubscribedReply>, R"({"session_id":1})", "missing field `role`"},
      {error_of<SubscribedReply>, R"({"role":"viewer"})", "missing field `session_id`"},
      {error_of<SubscribedReply>, R"({"session_id":1,"role":"busy_controlled"})", "missing field `by`"},
      {error_of<SubscribedReply>, R"({"session_id":1,"role":"busy_controlled","by":3})",
       "invalid type: integer `3`, expected a string"},
      {error_of<SubscribedReply>, R"([1,"viewer"])",
       "invalid type: sequence, expected struct SubscribedReply"},
      {error_of<SubscribedReply>, R"({"session_id":"1","role":"viewer"})",
       "invalid type: string \"1\", expected u64"},
      {error_of<SessionsReply>, R"({})", "ok"},
      {error_of<SessionsReply>, R"([])", "ok"},
      {error_of<SessionsReply>, R"({"sessions":null})", "invalid type: null, expected a sequence"},
      {error_of<SessionsReply>, R"({"sessions":[{}]})", "missing field `session_id`"},
      {error_of<AppliedEvent>, R"({"session_id":1})", "missing field `op_id`"},
      {error_of<AppliedEvent>, R"([1,2])", "ok"},
      {error_of<Spawned>, R"([1])", "ok"},
      {error_of<ExitEvent>, R"({"session_id":1,"code":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {error_of<ErrorEvent>, R"({})", "missing field `message`"},
      {error_of<ViewerEvictedEvent>, R"([])",
       "invalid length 0, expected struct ViewerEvictedEvent with 1 element"},
  };
  // Reading through the function pointer also checks the error kind: error_of expects InvalidData
  // for a refusal, so a row with the right text but another kind still fails.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.payload), c.message) << c.payload;
}

// Absent fields do not simply become zero: some defaults carry behaviour, such as `ack` being true
// and the intent being Control, and changing one would alter what older or terser senders get.
TEST(SessionRecords, Defaults) {
  // The env keys are given as B then A on purpose, so that the check on the first entry can tell
  // key order from input order.
  auto spawn =
      base::read_json<SpawnReq>(parse(R"({"program":"sh","rows":1,"cols":2,"env":{"B":"2","A":"1"}})"));
  ASSERT_TRUE(spawn.ok());
  EXPECT_TRUE(spawn->args.empty());
  // An absent endpoint becomes an empty string, whereas an absent cwd stays an empty optional;
  // that is why an explicit null is refused for the endpoint.
  EXPECT_EQ(spawn->endpoint, "");
  EXPECT_FALSE(spawn->cwd);
  EXPECT_FALSE(spawn->translation_binary);
  // The environment is ordered by key, so A comes first although B was sent first.
  EXPECT_EQ(spawn->env.begin()->first, "A");

  // Two positional elements fill the session id and the data; the op id stays empty and `ack`
  // defaults to true, so a sender must say false to turn it off.
  auto input = base::read_json<InputReq>(parse(R"([1,"aGk="])"));
  ASSERT_TRUE(input.ok());
  EXPECT_FALSE(input->op_id);
  EXPECT_TRUE(input->ack);

  // A subscriber that names no intent asks for control, not for a viewer's place.
  auto sub = base::read_json<SubscribeReq>(parse(R"({"session_id":1,"from_seq":0})"));
  EXPECT_EQ(sub->intent, AttachIntent::Control);

  // As with other records, a repeated key keeps its last value, here 2.
  auto kill = base::read_json<KillReq>(parse(R"({"session_id":1,"session_id":2})"));
  EXPECT_EQ(kill->session_id, 2u);

  // A row in a session list needs nothing but its id; the defaults apply to nested records just as
  // they do at the top level.
  auto row = base::read_json<SessionsReply>(parse(R"({"sessions":[{"session_id":3}]})"));
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->sessions.at(0), (SessionInfo{3, "", 0, std::nullopt}));

  // Without `applied_now` the event reads as not applied now, so a sender has to state true
  // explicitly.
  auto applied = base::read_json<AppliedEvent>(parse(R"({"session_id":1,"op_id":2})"));
  EXPECT_FALSE(applied->applied_now);
}

// Fixes key order and the treatment of empty values. Omitting a null here would change the output
// even though a reader might accept both forms.
TEST(SessionRecords, WritingKeepsOrderAndNulls) {
  // An unknown pid is written as null and keeps its key, so the two-key shape stays the same with
  // or without a value.
  EXPECT_EQ(text_of(base::write_json(Spawned{4, std::nullopt})), R"({"session_id":4,"pid":null})");
  EXPECT_EQ(text_of(base::write_json(ExitEvent{4, std::nullopt})), R"({"session_id":4,"code":null})");
  // The null written above reads back as an empty optional and not as a pid of 0.
  EXPECT_EQ(base::read_json<Spawned>(parse(R"({"session_id":4,"pid":null})"))->pid, std::nullopt);
  EXPECT_EQ(text_of(base::write_json(SessionsReply{{SessionInfo{1, "e", 2, std::nullopt}}})),
            R"({"sessions":[{"session_id":1,"endpoint":"e","resume_seq":2,"controller_by":null}]})");
  EXPECT_EQ(text_of(base::write_json(BrainRestarted{false})), R"({"honored":false})");
  EXPECT_EQ(text_of(base::write_json(ErrorEvent{"no such session 9"})), R"({"message":"no such session 9"})");

  // The outcome is flattened: its role and its reason become keys next to `session_id` rather than
  // a nested object.
  EXPECT_EQ(text_of(json_write(SubscribedReply{1, SubscribeOutcome::busy_controlled("viewer cap reached")})),
            R"({"session_id":1,"role":"busy_controlled","by":"viewer cap reached"})");
  // Outcomes without a reason leave `by` out altogether instead of writing null.
  EXPECT_EQ(text_of(json_write(SubscribedReply{1, SubscribeOutcome::controller()})),
            R"({"session_id":1,"role":"controller"})");
  // Each of the four outcomes must come back equal, which for `busy_controlled` includes its text;
  // losing the reason or mixing up two roles would fail the comparison.
  for (auto outcome : {SubscribeOutcome::controller(), SubscribeOutcome::viewer(),
                       SubscribeOutcome::busy_controlled("a"), SubscribeOutcome::took_control()}) {
    SubscribedReply reply{7, outcome};
    EXPECT_EQ(base::read_json<SubscribedReply>(base::write_json(reply)).value(), reply);
  }
}

// Kind strings are part of the protocol and their spelling is mixed: `viewer_evicted` has an
// underscore, `endpoint-injected` a hyphen. Making them uniform would break a peer that matches on
// them.
TEST(EventEnvelopes, Builders) {
  // The bytes 0x68 0x69 are 16 bits, which base64 spreads over three characters and one pad,
  // giving `aGk=`. The payload carries that text, not the raw bytes.
  auto out = output_envelope(3, 7, base::Bytes{0x68, 0x69});
  EXPECT_EQ(out.kind, "output");
  EXPECT_EQ(out.protocol_version, PROTOCOL_VERSION);
  EXPECT_EQ(text_of(out.payload), R"({"session_id":3,"seq":7,"data_b64":"aGk="})");
  // Rows come before columns in both the arguments and the text; 24 and 80 differ so that a swap
  // is noticed.
  EXPECT_EQ(text_of(size_envelope(1, 24, 80).payload), R"({"session_id":1,"rows":24,"cols":80})");
  EXPECT_EQ(text_of(applied_envelope(1, 2, true).payload),
            R"({"session_id":1,"op_id":2,"applied_now":true})");
  EXPECT_EQ(viewer_evicted_envelope(1).kind, "viewer_evicted");
  EXPECT_EQ(text_of(displaced_envelope(1, "b").payload), R"({"session_id":1,"by":"b"})");
  EXPECT_EQ(subscribed_envelope(1, SubscribeOutcome::viewer()).kind, "subscribed");
  EXPECT_EQ(text_of(endpoint_injected_envelope("ep", true).payload), R"({"endpoint":"ep","delivered":true})");
  EXPECT_EQ(endpoint_injected_envelope("ep", true).kind, "endpoint-injected");
}

}  // namespace
}  // namespace orv::ipc
