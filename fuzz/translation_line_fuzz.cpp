// The translation child's output, split into lines as the broker's reader does, each line
// decoded as a key command and each key name looked up; and, the other way, arbitrary
// input bytes made into the text handed to the child.

#include <string_view>

#include "base/utf8.hpp"
#include "broker/translation/proto.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace orv;

void handle_line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  const std::string_view line = base::trim_unicode_space(raw);
  if (line.empty()) return;
  auto cmd = orv::broker::translation::decode_key_cmd(line);
  if (!cmd.ok()) return;
  if (const auto* key = std::get_if<orv::broker::translation::KeyCmd::Key>(&cmd->value))
    (void)orv::broker::translation::key_bytes(key->key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::input_text(data, size);

  const std::string lossy = base::utf8_lossy(fuzz::input_bytes(data, size));
  ORV_FUZZ_CHECK(base::is_valid_utf8(lossy));
  if (base::is_valid_utf8(text)) ORV_FUZZ_CHECK(lossy == text);

  std::string_view rest = text;
  for (;;) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Output that is not text ends the conversation.
    if (!base::is_valid_utf8(line)) break;
    handle_line(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
