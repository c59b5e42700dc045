#pragma once
// The records of the IPC wire layer: the envelope every frame carries, and the hello with
// which a client introduces itself.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace orv::ipc {

using base::Json;

// Written into every envelope and hello we build, and the lowest hello version a broker takes.
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;

enum class Role { Broker, Brain };

constexpr auto json_variants(Role) {
  using V = base::Variant<Role>;
  return std::array{V{Role::Broker, "broker"}, V{Role::Brain, "brain"}};
}

// "Broker" / "Brain", as handshake messages show a role.
std::string_view role_display(Role role);

// One frame's JSON object. In memory a plain value: copying it copies the payload deeply.
struct Envelope {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  std::string kind;
  Json payload;  // null for kinds that carry none

  static Envelope make(std::string kind, Json payload) {
    return Envelope{PROTOCOL_VERSION, std::move(kind), std::move(payload)};
  }
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

inline Envelope make_envelope(std::string kind, Json payload) {
  return Envelope::make(std::move(kind), std::move(payload));
}

constexpr auto json_record(const Envelope*) {
  using namespace base::json;
  return record("Envelope", field("protocol_version", &Envelope::protocol_version),
                field("kind", &Envelope::kind), field("payload", &Envelope::payload, with_default));
}

struct Hello {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  Role role = Role::Brain;

  static Hello make(Role role) { return Hello{PROTOCOL_VERSION, role}; }
  friend bool operator==(const Hello&, const Hello&) = default;
};

constexpr auto json_record(const Hello*) {
  using namespace base::json;
  return record("Hello", field("protocol_version", &Hello::protocol_version), field("role", &Hello::role));
}

// A hello this side refuses, as invalid data: "peer protocol version {} below minimum
// supported {}" (the version test first), then "expected peer role {}, got {}".
base::Status check_hello(const Hello& hello, Role expected);

}  // namespace orv::ipc
