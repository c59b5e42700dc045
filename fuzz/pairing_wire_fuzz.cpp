// The pairing wire's frame bodies (the reader has already checked the length prefix).

#include <variant>

#include "fuzz_check.hpp"
#include "net/pairing/wire.hpp"

namespace {

using namespace orv;
using namespace orv::net::pairing;

// Turns a decoded frame back into a body by picking the encoder for the alternative it holds.
// std::visit needs a call for each alternative, so a new frame type without a usable overload here
// stops the build.
base::Bytes encode(const PairFrame& frame) {
  struct Encoder {
    base::Bytes operator()(const HelloFrame& f) const { return encode_hello(f.subnet, f.step, f.intro); }
    base::Bytes operator()(const AnnounceFrame& f) const { return encode_announce(f.epoch); }
    base::Bytes operator()(const Spake1Frame& f) const { return encode_spake1(f.msg); }
    base::Bytes operator()(const Spake2Frame& f) const { return encode_spake2(f.msg, f.tag); }
    base::Bytes operator()(const ConfirmFrame& f) const { return encode_confirm(f.tag); }
    base::Bytes operator()(const DoneFrame& f) const { return encode_done(f.accepted); }
    // The roster travels as its two parts, members and tombstones, so both must be passed for the
    // decoded frame to compare equal.
    base::Bytes operator()(const SeedFrame& f) const {
      return encode_seed(f.seed, f.epoch, f.roster.members, f.roster.tombstones);
    }
    base::Bytes operator()(const AbortFrame& f) const { return encode_abort(f.reason, f.value); }
  };
  return std::visit(Encoder{}, frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = decode_frame(fuzz::input_bytes(data, size));
  if (!frame.ok()) {
    (void)frame.error().message.size();
    return 0;
  }
  (void)frame_name(frame.value());
  // Reason and value come from the input, so the conversion to an error runs on whatever the
  // decoder let through.
  if (const auto* abort = std::get_if<AbortFrame>(&frame.value())) {
    (void)abort_to_error(abort->reason, abort->value, "subnet").message.size();
  }
  // A decoded frame encodes to a body that decodes to the same frame.
  const base::Bytes body = encode(frame.value());
  auto again = decode_frame(body);
  ORV_FUZZ_CHECK(again.ok());
  // Frames are compared, not bytes, so the encoder need not reproduce the input's exact body.
  ORV_FUZZ_CHECK(again.value() == frame.value());
  return 0;
}
