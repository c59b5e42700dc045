#include "ipc/codec.hpp"

namespace orv::ipc {

base::Error frame_too_large(std::uint64_t length) {
  return base::invalid_data("frame too large: " + std::to_string(length) + " bytes");
}

base::Result<std::string> encode_envelope(const Envelope& envelope) {
  ORV_TRY_ASSIGN(std::string body, base::dump_json(base::write_json(envelope)));
  if (body.size() > MAX_FRAME_LEN) return frame_too_large(body.size());
  return body;
}

base::Result<Envelope> decode_envelope(base::ByteView body) {
  static const base::ParseOptions options = [] {
    base::ParseOptions o;
    o.unique_top_level_keys = {"protocol_version", "kind", "payload"};
    return o;
  }();
  return base::parse_record<Envelope>(base::as_text(body), options);
}

}  // namespace orv::ipc
