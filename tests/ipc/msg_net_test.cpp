/*
 * Checks the JSON mapping of the network and pairing records, and the envelopes built from them.
 * JSON text goes through parse into a record, and records go through write_json back to text, so
 * key names, field order and error wording are compared literally as a wire contract. Reading is
 * lenient about absent defaults and unknown keys, while writing distinguishes an optional that is
 * left out from a JSON null that is written. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ipc/msg.hpp"
#include "msg_test_support.hpp"

namespace orv::ipc {
namespace {

using namespace msgtest;

// The messages are compared as whole strings, so a change of wording, of a type name or of a
// struct's field count fails here even when the input is still refused.
TEST(NetRecords, MappingErrors) {
  // Three rules run through the rows. A missing key and a null differ: `addr` holds raw JSON, so
  // null is a value for it, while a defaulted boolean, number or sequence may be absent but not
  // null. Unknown keys are skipped, whatever they hold. An array fills fields by position and may
  // stop once the required ones are filled: `[1,"ab"]` reads as NetDialed although the struct has
  // 5 fields, `[1]` does not, and a surplus element is refused, as in `[4,10,1]`.
  const Case cases[] = {
      {error_of<NetDialReq>, R"(null)", "invalid type: null, expected struct NetDialReq"},
      {error_of<NetDialReq>, R"({"op_id":1})", "missing field `addr`"},
      {error_of<NetDialReq>, R"({"addr":null})", "ok"},
      {error_of<NetDialReq>, R"({"addr":"x","op_id":null})", "ok"},
      {error_of<NetDialReq>, R"([])", "invalid length 0, expected struct NetDialReq with 2 elements"},
      {error_of<NetStreamOpenReq>, R"({"conn_id":"1"})", "invalid type: string \"1\", expected u64"},
      {error_of<NetStreamOpenReq>, R"([])",
       "invalid length 0, expected struct NetStreamOpenReq with 2 elements"},
      {error_of<NetStreamSendReq>, R"({"stream_id":1,"data_b64":""})", "ok"},
      {error_of<NetStreamSendReq>, R"({"stream_id":1,"data_b64":"","finish":null})",
       "invalid type: null, expected a boolean"},
      {error_of<NetStreamSendReq>, R"({"stream_id":1,"data_b64":"","op_id":-1})",
       "invalid value: integer `-1`, expected u64"},
      {error_of<NetStreamSendReq>, R"({"stream_id":1,"data_b64":"","op_id":0.5})",
       "invalid type: floating point `0.5`, expected u64"},
      {error_of<NetStreamSendReq>, R"([1])",
       "invalid length 1, expected struct NetStreamSendReq with 4 elements"},
      {error_of<NetStreamSubscribeReq>, R"([4,10])", "ok"},
      {error_of<NetStreamSubscribeReq>, R"([4])",
       "invalid length 1, expected struct NetStreamSubscribeReq with 2 elements"},
      {error_of<NetStreamSubscribeReq>, R"([4,10,1])", "invalid length 3, expected fewer elements in array"},
      {error_of<NetPresenceSubscribeReq>, R"([])",
       "invalid length 0, expected struct NetPresenceSubscribeReq with 1 element"},
      {error_of<NetPresenceSubscribeReq>, R"("x")",
       "invalid type: string \"x\", expected struct NetPresenceSubscribeReq"},
      {error_of<PairJoinReq>, R"({"subnet":"s"})", "missing field `code`"},
      {error_of<PairJoinReq>, R"({"subnet":"s","code":123456})",
       "invalid type: integer `123456`, expected a string"},
      {error_of<PairJoinReq>, R"([])", "invalid length 0, expected struct PairJoinReq with 3 elements"},
      {error_of<NetStatusReply>, R"({})", "missing field `enabled`"},
      {error_of<NetStatusReply>, R"({"enabled":true,"conn_count":null})", "invalid type: null, expected u64"},
      {error_of<NetStatusReply>, R"([])", "invalid length 0, expected struct NetStatusReply with 4 elements"},
      {error_of<NetDialed>, R"([1,"ab"])", "ok"},
      {error_of<NetDialed>, R"([1])", "invalid length 1, expected struct NetDialed with 5 elements"},
      {error_of<NetDialed>, R"({"conn_id":1,"remote_id_hex":"ab","unknown":{"x":[]}})", "ok"},
      {error_of<NetStreamOpened>, R"({"stream_id":1})", "missing field `conn_id`"},
      {error_of<NetStreamOpened>, R"([1])",
       "invalid length 1, expected struct NetStreamOpened with 4 elements"},
      {error_of<NetSent>, R"({"stream_id":1,"applied_now":true})", "missing field `op_id`"},
      {error_of<NetSent>, R"({"stream_id":1,"op_id":2})", "ok"},
      {error_of<NetSent>, R"([1])", "invalid length 1, expected struct NetSent with 3 elements"},
      {error_of<NetStreamsReply>, R"({})", "ok"},
      {error_of<NetStreamsReply>, R"([])", "ok"},
      {error_of<NetStreamsReply>, R"({"streams":null})", "invalid type: null, expected a sequence"},
      {error_of<NetStreamsReply>, R"({"streams":[{"stream_id":1,"conn_id":1,"remote_id_hex":"a"}]})",
       "missing field `next_seq`"},
      {error_of<NetStreamsReply>, R"({"streams":[[1,1]]})",
       "invalid length 2, expected struct NetStreamInfo with 6 elements"},
      {error_of<PairJoinReply>, R"({"detail":"x"})", "missing field `ok`"},
      {error_of<PairJoinReply>, R"([])", "invalid length 0, expected struct PairJoinReply with 4 elements"},
      {error_of<NetStreamData>, R"([1,2])",
       "invalid length 2, expected struct NetStreamData with 3 elements"},
      {error_of<NetStreamEof>, R"([1])", "invalid length 1, expected struct NetStreamEof with 2 elements"},
      {error_of<NetPresenceEvent>, R"({"seq":0,"kind":"connected","conn_id":1})",
       "missing field `remote_id_hex`"},
      {error_of<NetPresenceEvent>, R"([0])",
       "invalid length 1, expected struct NetPresenceEvent with 4 elements"},
  };
  // The read pointer is an instance of error_of for one record type, which lets a single table mix
  // types. The payload is printed on failure because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.payload), c.message) << c.payload;
}

// Exact text is compared, so key order counts as well. An empty optional drops its key, while
// false, zero and the empty string are still written even where a reader would fill in the same
// default.
TEST(NetRecords, AbsentOptionalsAreLeftOut) {
  EXPECT_EQ(text_of(base::write_json(NetDialReq{Json("a"), std::nullopt})), R"({"addr":"a"})");
  EXPECT_EQ(text_of(base::write_json(NetDialReq{Json("a"), 7})), R"({"addr":"a","op_id":7})");
  // The two empty values here behave differently: the nullopt leaves no trace, but the nullptr is
  // a JSON value of its own and comes out as `"addr":null`.
  EXPECT_EQ(text_of(base::write_json(NetStatusReply{false, std::nullopt, nullptr, 0})),
            R"({"enabled":false,"addr":null,"conn_count":0})");
  // With both optionals empty, neither `class` nor `retry_after_secs` appears; the next check
  // fills both and fixes their place between `ok` and `detail`.
  EXPECT_EQ(text_of(base::write_json(PairJoinReply{true, std::nullopt, std::nullopt, "joined subnet 's'"})),
            R"({"ok":true,"detail":"joined subnet 's'"})");
  EXPECT_EQ(text_of(base::write_json(PairJoinReply{false, "rate-limited", 30, "x"})),
            R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"x"})");
  EXPECT_EQ(text_of(base::write_json(NetStreamSendReq{1, "", std::nullopt, false})),
            R"({"stream_id":1,"data_b64":"","finish":false})");
  EXPECT_EQ(text_of(base::write_json(NetPresenceEvent{0, "connected", 1, "ab"})),
            R"({"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"ab"})");
}

// Reads the shortest accepted inputs and compares whole records, so a default that changes in one
// field shows up here.
TEST(NetRecords, DefaultsAndOpaqueAddresses) {
  auto status = base::read_json<NetStatusReply>(parse(R"({"enabled":true})"));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, (NetStatusReply{true, std::nullopt, nullptr, 0}));

  auto pair = base::read_json<PairJoinReply>(parse(R"({"ok":false})"));
  EXPECT_EQ(*pair, (PairJoinReply{false, std::nullopt, std::nullopt, ""}));

  // For an optional field, an explicit null and an absent key must give equal records, so a peer
  // may send either form.
  auto with_null = base::read_json<PairJoinReq>(parse(R"({"subnet":"s","code":"1","responder_addr":null})"));
  auto without = base::read_json<PairJoinReq>(parse(R"({"subnet":"s","code":"1"})"));
  ASSERT_TRUE(with_null.ok());
  EXPECT_EQ(*with_null, *without);
  EXPECT_FALSE(with_null->responder_addr);

  // The positional form gets the same defaults as the object form: two elements are given and the
  // remaining three fields are filled in.
  auto dialed = base::read_json<NetDialed>(parse(R"([1,"ab"])"));
  EXPECT_EQ(*dialed, (NetDialed{1, "ab", std::nullopt, false, nullptr}));

  auto send = base::read_json<NetStreamSendReq>(parse(R"({"stream_id":1,"data_b64":"","op_id":null})"));
  EXPECT_FALSE(send->op_id);
  EXPECT_FALSE(send->finish);

  // A repeated key is not an error; the last value wins, so `stream_id` ends as 2 and not 1.
  auto repeated =
      base::read_json<NetStreamSubscribeReq>(parse(R"({"stream_id":1,"stream_id":2,"from_seq":0})"));
  EXPECT_EQ(repeated->stream_id, 2u);

  // The address is opaque: objects, arrays, strings, numbers, booleans and null must come back
  // unchanged. Null is the delicate one, since leaving it out when writing would make the read
  // fail with a missing `addr`.
  for (const char* addr : {R"({"id":"ab","addrs":["127.0.0.1:1"]})", "[1,2]", "\"x\"", "5", "true", "null"}) {
    NetDialReq req{parse(addr), 1};
    EXPECT_EQ(base::read_json<NetDialReq>(base::write_json(req)).value(), req) << addr;
  }

  // The largest u64, 18446744073709551615, must survive the trip through text. A double cannot
  // hold it exactly and would round it up to 2^64, so a number path through floating point would
  // break ids and sequence numbers.
  const auto max = std::numeric_limits<std::uint64_t>::max();
  NetSent sent{max, max, true};
  EXPECT_EQ(base::parse_record<NetSent>(*base::dump_json(base::write_json(sent))).value(), sent);
  NetStreamsReply streams{{NetStreamInfo{max, 2, "ab", max, true, false}}};
  EXPECT_EQ(base::read_json<NetStreamsReply>(base::write_json(streams)).value(), streams);
}

// Each builder has to pair the right kind string with the right payload, because a receiver picks
// the record to read by the kind.
TEST(NetEnvelopes, Builders) {
  // The missing op id is dropped from the payload while the null remote address is kept, the same
  // rule the plain records follow.
  auto dialed = net_dialed_envelope(1, "ab", std::nullopt, true, nullptr);
  EXPECT_EQ(dialed.kind, "net-dialed");
  EXPECT_EQ(text_of(dialed.payload),
            R"({"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})");
  // An empty chunk still carries `data_b64` as an empty string; the key is required when such a
  // record is read.
  auto data = net_stream_data_envelope(2, 0, base::Bytes{});
  EXPECT_EQ(data.kind, "net-stream-data");
  EXPECT_EQ(text_of(data.payload), R"({"stream_id":2,"seq":0,"data_b64":""})");
  EXPECT_EQ(text_of(net_stream_eof_envelope(2, 5).payload), R"({"stream_id":2,"next_seq":5})");
  EXPECT_EQ(net_stream_eof_envelope(2, 5).kind, "net-stream-eof");
  // Two different kinds are in play: the envelope's names the message, the payload's says what
  // happened to the connection.
  auto presence = net_presence_envelope(NetPresenceEvent{3, "disconnected", 1, "ab"});
  EXPECT_EQ(presence.kind, "net-presence-event");
  EXPECT_EQ(base::read_json<NetPresenceEvent>(presence.payload)->kind, "disconnected");
}

}  // namespace
}  // namespace orv::ipc
