// Every IPC payload record read through the JSON mapping, commands and events alike. The
// first byte picks the record; the rest is the payload's JSON text.

#include <string_view>
#include <type_traits>

#include "base/base64.hpp"
#include "fuzz_check.hpp"
#include "ipc/frame.hpp"
#include "ipc/msg.hpp"
#include "json_roundtrip.hpp"

namespace {

using namespace orv;
using namespace orv::ipc;

// Detected from the member itself, so a record that gains data_b64 gets the base64 check in check
// without being listed anywhere.
template <class T>
concept HasData = requires(const T& record) { record.data_b64; };

template <class T>
void check(const base::Json& json) {
  fuzz::check_record<T>(json);
  // Has to be if constexpr: for a record without data_b64 the body would not compile.
  if constexpr (HasData<T>) {
    auto record = base::read_json<T>(json);
    if (!record.ok()) return;
    auto bytes = base::b64_decode(record->data_b64);
    // The JSON mapping may take data_b64 as text that is not base64, so a failed decode here is no
    // failure of the round trip.
    if (!bytes.ok()) return;
    auto again = base::b64_decode(base::b64_encode(*bytes));
    ORV_FUZZ_CHECK(again.ok() && *again == *bytes);
  }
}

using Check = void (*)(const base::Json&);

// Commands the broker reads, then events and replies the brain reads.
constexpr Check CHECKS[] = {
    check<Hello>,
    check<Envelope>,
    check<SpawnReq>,
    check<KillReq>,
    check<ResizeReq>,
    check<SubscribeReq>,
    check<UnsubscribeReq>,
    check<InputReq>,
    check<EndpointInputReq>,
    check<NetDialReq>,
    check<NetStreamOpenReq>,
    check<NetStreamSendReq>,
    check<NetStreamSubscribeReq>,
    check<NetPresenceSubscribeReq>,
    check<PairJoinReq>,
    check<Spawned>,
    check<ExitEvent>,
    check<OutputEvent>,
    check<SizeEvent>,
    check<DisplacedEvent>,
    check<ViewerEvictedEvent>,
    check<AppliedEvent>,
    check<ErrorEvent>,
    check<SessionInfo>,
    check<SessionsReply>,
    check<SubscribedReply>,
    check<NetStatusReply>,
    check<NetDialed>,
    check<NetStreamOpened>,
    check<NetSent>,
    check<NetStreamInfo>,
    check<NetStreamsReply>,
    check<PairJoinReply>,
    check<NetStreamData>,
    check<NetStreamEof>,
    check<NetPresenceEvent>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no record to pick, and size - 1 below would wrap around.
  if (size == 0) return 0;
  // The modulo maps each byte value to an entry: with 36 entries, byte 40 picks index 4,
  // ResizeReq. Adding or reordering entries changes which record a saved input reaches.
  const Check check_one = CHECKS[data[0] % std::size(CHECKS)];
  auto json = base::parse_json(fuzz::input_text(data + 1, size - 1));
  if (!json.ok()) return 0;
  check_one(*json);
  return 0;
}
