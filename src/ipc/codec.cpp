/*
 * Converts between envelopes and the JSON body text of a frame, without the length prefix. The
 * decoders share one set of parse options and differ in the limits they add: none, a cap on the
 * memory of built values, or that cap plus a depth limit.
 */
#include "ipc/codec.hpp"

#include <algorithm>

namespace orv::ipc {

base::Error frame_too_large(std::uint64_t length) {
  return base::invalid_data("frame too large: " + std::to_string(length) + " bytes");
}

base::Result<std::string> encode_envelope(const Envelope& envelope) {
  ORV_TRY_ASSIGN(std::string body, base::dump_json(base::write_json(envelope)));
  // A body of exactly MAX_FRAME_LEN passes. The check also keeps the size within the 32-bit length
  // prefix that callers write.
  if (body.size() > MAX_FRAME_LEN) return frame_too_large(body.size());
  return body;
}

namespace {

base::ParseOptions envelope_options() {
  base::ParseOptions o;
  o.unique_top_level_keys = {"protocol_version", "kind", "payload"};
  return o;
}

}  // namespace

base::Result<Envelope> decode_envelope(base::ByteView body) {
  static const base::ParseOptions options = envelope_options();
  return base::parse_record<Envelope>(base::as_text(body), options);
}

// The floor applies up to 128 KiB of text: a 1000-byte body may build 256 KiB, a 1 MiB body 2 MiB.
std::size_t decode_bytes(std::size_t length) { return std::max(DECODE_FACTOR * length, DECODE_FLOOR); }

base::Result<Envelope> decode_command(base::ByteView body) {
  base::ParseOptions options = envelope_options();
  options.max_value_bytes = decode_bytes(body.size());
  return base::parse_record<Envelope>(base::as_text(body), options);
}

base::Result<std::string> decode_kind(base::ByteView body) {
  base::ParseOptions options = envelope_options();
  options.max_value_bytes = decode_bytes(body.size());
  // The envelope itself (an object, or the array of its fields) is depth 1, its payload 2.
  options.kept_depth = 2;
  ORV_TRY_ASSIGN(Envelope envelope, base::parse_record<Envelope>(base::as_text(body), options));
  return std::move(envelope.kind);
}

}  // namespace orv::ipc
