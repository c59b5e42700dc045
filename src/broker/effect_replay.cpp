#include "broker/effect_replay.hpp"

#include <cstring>

#include "base/utf8.hpp"

namespace orv::broker {

namespace {

// No record is longer: a line past it is skipped without being held.
constexpr std::size_t LONGEST_HELD_LINE = 64 * 1024;

// The fields of a line split at single blanks (a doubled blank shows as an empty field), when
// there are at most six of them, as in every record.
struct Fields {
  std::array<std::string_view, 6> at;
  std::size_t count = 0;
};

std::optional<Fields> split_fields(std::string_view line) {
  Fields fields;
  for (;;) {
    if (fields.count == fields.at.size()) return std::nullopt;
    std::size_t blank = line.find(' ');
    fields.at[fields.count++] = line.substr(0, blank);
    if (blank == std::string_view::npos) return fields;
    line.remove_prefix(blank + 1);
  }
}

std::optional<EffectKind> kind_named(std::string_view name) {
  for (EffectKind kind :
       {EffectKind::Pty, EffectKind::Spool, EffectKind::Registry, EffectKind::NetDial, EffectKind::NetSend})
    if (as_str(kind) == name) return kind;
  return std::nullopt;
}

// A use as a line names it, without copies.
struct UseField {
  NetOpCommand command;
  std::string_view target;
  std::optional<std::uint64_t> number;  // the target of a stream command
};

// The network use of fields at and at + 1, when the key is a network key, the words are
// exactly what the journal writes for a use, and (for a PENDING line) the command's kind is
// `kind`.
std::optional<UseField> use_at(const Fields& fields, std::size_t at, EffectKey key,
                               std::optional<EffectKind> kind) {
  if (key.session != NET_EFFECT_SESSION || fields.count < at + 2) return std::nullopt;
  auto command = command_named(fields.at[at]);
  if (!command || (kind && kind_of(*command) != *kind)) return std::nullopt;
  UseField use{*command, fields.at[at + 1], std::nullopt};
  if (!is_use_target(use.command, use.target)) return std::nullopt;
  if (use.command != NetOpCommand::Dial) use.number = canonical_u64(use.target);
  return use;
}

struct Record {
  EffectKey key;
  std::optional<EffectKind> pending_kind;  // set for a PENDING line, empty for a DONE line
  std::optional<UseField> use;             // set when the line names a network use
  std::optional<std::uint64_t> produced;   // what a DONE line says the effect produced
};

// A record is a line (without its line feed) exactly as the journal writes one: single blanks,
// numbers without leading zeros, a known kind, a network use only on a network key and under
// its command's kind, and nothing after them. A carriage return, a tab or trailing text makes
// the line something else, whatever its start looks like.
std::optional<Record> parse_record(std::string_view line) {
  auto fields = split_fields(line);
  if (!fields || fields->count < 3) return std::nullopt;
  auto session = canonical_u64(fields->at[1]);
  auto op = canonical_u64(fields->at[2]);
  if (!session || !op) return std::nullopt;
  Record record{EffectKey{*session, *op}, std::nullopt, std::nullopt, std::nullopt};
  const std::size_t count = fields->count;
  if (fields->at[0] == "PENDING" && (count == 4 || count == 6)) {
    record.pending_kind = kind_named(fields->at[3]);
    if (!record.pending_kind) return std::nullopt;
    if (count == 6) {
      record.use = use_at(*fields, 4, record.key, record.pending_kind);
      if (!record.use) return std::nullopt;
    }
    return record;
  }
  if (fields->at[0] == "DONE" && count != 4) {
    if (count >= 5) {
      record.use = use_at(*fields, 3, record.key, std::nullopt);
      if (!record.use) return std::nullopt;
    }
    if (count == 6) {
      record.produced = canonical_u64(fields->at[5]);
      if (!record.produced) return std::nullopt;
    }
    return record;
  }
  return std::nullopt;
}

// What a record says, added to what the lines before it said: a PENDING line of an applied
// key changes nothing; a DONE line applies its key, and its use, when it names one, is the
// key's last word.
void apply(JournalReplay& replay, const Record& record) {
  if (record.use) replay.net_ids.note(record.use->command, record.use->number, record.produced);
  std::optional<std::pair<NetOpCommand, std::string_view>> use;
  if (record.use) use.emplace(record.use->command, record.use->target);
  replay.keys.apply_record(record.key, record.pending_kind, use);
}

bool is_ascii(std::string_view text) {
  unsigned char high = 0;
  for (char c : text) high |= static_cast<unsigned char>(c);
  return high < 0x80;
}

}  // namespace

void JournalReader::check_utf8(std::string_view text, std::uint64_t offset) {
  if (bad_ || is_ascii(text)) return;
  if (auto bad = base::first_invalid_utf8(text)) bad_ = offset + *bad;
}

void JournalReader::hold(std::string_view piece) {
  if (held_.empty() && !overlong_) held_from_ = line_start_;
  held_.append(piece);
  if (held_.size() <= LONGEST_HELD_LINE) return;
  // No record: only its bytes' being UTF-8 still matters. Check all but the last character
  // that may still be unfinished (from its first byte on, among the last four), and drop them.
  overlong_ = true;
  std::size_t cut = held_.size();
  for (std::size_t back = 1; back <= 4; ++back) {
    if ((static_cast<unsigned char>(held_[held_.size() - back]) & 0xC0) != 0x80) {
      cut = held_.size() - back;
      break;
    }
  }
  check_utf8(std::string_view(held_).substr(0, cut), held_from_);
  held_.erase(0, cut);
  held_from_ += cut;
}

void JournalReader::end_line(std::string_view line, std::uint64_t offset) {
  check_utf8(line, offset);
  if (bad_ || overlong_) return;
  if (auto record = parse_record(line)) apply(replay_, *record);
}

base::Status JournalReader::feed(std::string_view bytes) {
  const std::uint64_t base = fed_;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const void* feed = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
    if (feed == nullptr) {
      hold(bytes.substr(pos));
      break;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(feed) - bytes.data());
    if (held_.empty() && !overlong_) {
      end_line(bytes.substr(pos, end - pos), line_start_);  // read in place
    } else {
      hold(bytes.substr(pos, end - pos));
      end_line(held_, held_from_);
    }
    if (bad_) return base::invalid_data("not valid UTF-8 at byte offset " + std::to_string(*bad_));
    line_start_ = base + end + 1;
    held_.clear();
    overlong_ = false;
    pos = end + 1;
  }
  fed_ = base + bytes.size();
  return base::ok();
}

JournalReplay JournalReader::finish() && {
  replay_.net_ids.settle();
  return std::move(replay_);
}

}  // namespace orv::broker
