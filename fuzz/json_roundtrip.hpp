#pragma once
// The round trip every JSON-mapped decoder must survive: whatever it accepted, written back
// and read again, is the same record, and its text is stable from the first rewrite on.

#include <string>

#include "base/json.hpp"
#include "fuzz_check.hpp"

namespace orv::fuzz {

// Reads T from a parsed value; when that succeeds, the record written as JSON reads back
// equal, and its compact text parses and reads back to the same text.
template <class T>
void check_record(const base::Json& json) {
  auto first = base::read_json<T>(json);
  if (!first.ok()) return;
  const base::Json written = base::write_json(*first);
  auto second = base::read_json<T>(written);
  ORV_FUZZ_CHECK(second.ok());
  ORV_FUZZ_CHECK(*second == *first);
  auto text = base::dump_json(written);
  ORV_FUZZ_CHECK(text.ok());
  auto reparsed = base::parse_json(*text);
  ORV_FUZZ_CHECK(reparsed.ok());
  auto third = base::read_json<T>(*reparsed);
  ORV_FUZZ_CHECK(third.ok());
  auto text_again = base::dump_json(base::write_json(*third));
  ORV_FUZZ_CHECK(text_again.ok());
  ORV_FUZZ_CHECK(*text_again == *text);
}

}  // namespace orv::fuzz

namespace orv::fuzz {

// A store file's text: when the loader's parser takes it, the text the store would save
// parses back to the same record, and saving that gives the same text again.
template <class Parse, class Text>
void check_store_text(std::string_view text, Parse parse, Text to_text) {
  auto first = parse(text);
  if (!first.ok()) return;
  auto written = to_text(*first);
  ORV_FUZZ_CHECK(written.ok());
  auto second = parse(*written);
  ORV_FUZZ_CHECK(second.ok());
  ORV_FUZZ_CHECK(*second == *first);
  auto rewritten = to_text(*second);
  ORV_FUZZ_CHECK(rewritten.ok());
  ORV_FUZZ_CHECK(*rewritten == *written);
}

}  // namespace orv::fuzz
