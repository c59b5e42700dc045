#pragma once
// What the record-mapping tests share: parsing a test's JSON text, reading it as a record to
// get the mapping's error message ("ok" when it reads), and a table row of such cases.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ipc/msg.hpp"

namespace orv::ipc::msgtest {

inline Json parse(std::string_view text) {
  auto r = base::parse_json(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Json();
}

template <class T>
std::string error_of(std::string_view text) {
  auto r = base::read_json<T>(parse(text));
  if (r.ok()) return "ok";
  EXPECT_EQ(r.error().kind, base::ErrorKind::InvalidData);
  return r.error().message;
}

inline std::string text_of(const Json& j) { return *base::dump_json(j); }

struct Case {
  std::string (*read)(std::string_view);
  const char* payload;
  const char* message;
};

}  // namespace orv::ipc::msgtest
