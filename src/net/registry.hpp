#pragma once
// The record model of a subnet's registry file: the machine instances known in the subnet,
// keyed by an id, and the labels of its nodes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace orv::net {

enum class InstanceStatus : std::uint8_t { Active = 0, Dormant = 1, Suspended = 2, Offline = 3 };

constexpr auto json_variants(InstanceStatus) {
  using S = InstanceStatus;
  return std::array<base::Variant<S>, 4>{
      {{S::Active, "Active"}, {S::Dormant, "Dormant"}, {S::Suspended, "Suspended"}, {S::Offline, "Offline"}}};
}

// One instance of a machine in the subnet.
struct Instance {
  std::string node;  // the instance's endpoint key, 64 lowercase hex
  InstanceStatus status = InstanceStatus::Active;
  std::uint64_t epoch = 0;
  std::optional<std::string> resources;
  std::optional<std::uint64_t> last_active_ms;
  std::vector<std::string> shell_adapters;  // left out of the file when empty
  std::optional<std::string> node_label;
  std::optional<std::string> machine_id;
  std::optional<std::string> endpoint_type;

  friend bool operator==(const Instance&, const Instance&) = default;
};

struct NodeLabel {
  std::string label;
  std::uint64_t epoch = 0;

  friend bool operator==(const NodeLabel&, const NodeLabel&) = default;
};

constexpr auto json_record(const NodeLabel*) {
  using namespace base::json;
  return record("NodeLabel", field("label", &NodeLabel::label), field("epoch", &NodeLabel::epoch));
}

struct SubnetRegistry {
  std::map<std::string, std::vector<Instance>> by_id;
  std::map<std::string, NodeLabel> node_labels;

  friend bool operator==(const SubnetRegistry&, const SubnetRegistry&) = default;
};

base::Json json_write(const Instance& instance);
base::Status json_read(const base::Json& json, Instance& out);

constexpr auto json_record(const SubnetRegistry*) {
  using namespace base::json;
  return record("SubnetRegistry", field("by_id", &SubnetRegistry::by_id, with_default),
                field("node_labels", &SubnetRegistry::node_labels, with_default));
}

// Reads a registry file's text. A key given twice anywhere makes the file unreadable, as does
// a missing required key, a wrong type or an unknown status; unknown keys are ignored.
base::Result<SubnetRegistry> parse_registry(std::string_view text);
// Pretty-printed with a two-space indent.
base::Result<std::string> registry_text(const SubnetRegistry& registry);

}  // namespace orv::net
