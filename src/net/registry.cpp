/*
 * Turns a subnet's registry into JSON text and back. Each instance passes through a private wire
 * record, in both directions, so that the file's layout can differ from the in-memory one. The
 * free functions json_write and json_read are the hooks for that step, while the registry as a
 * whole goes through the record description in its header.
 */
#include "net/registry.hpp"

namespace orv::net {

namespace {

// The file's shape of an instance: the adapters list is optional there, so an empty list can
// be left out on writing and a missing one read as empty.
struct InstanceWire {
  std::string node;
  InstanceStatus status = InstanceStatus::Active;
  std::uint64_t epoch = 0;
  std::optional<std::string> resources;
  std::optional<std::uint64_t> last_active_ms;
  std::optional<std::vector<std::string>> shell_adapters;
  std::optional<std::string> node_label;
  std::optional<std::string> machine_id;
  std::optional<std::string> endpoint_type;
};

constexpr auto json_record(const InstanceWire*) {
  using namespace base::json;
  using W = InstanceWire;
  return record("Instance", field("node", &W::node), field("status", &W::status), field("epoch", &W::epoch),
                field("resources", &W::resources, omit_if_absent),
                field("last_active_ms", &W::last_active_ms, omit_if_absent),
                field("shell_adapters", &W::shell_adapters, omit_if_absent),
                field("node_label", &W::node_label, omit_if_absent),
                field("machine_id", &W::machine_id, omit_if_absent),
                field("endpoint_type", &W::endpoint_type, omit_if_absent));
}

}  // namespace

base::Json json_write(const Instance& instance) {
  // The values are matched to the wire fields by position, so their order must follow the
  // declaration. The last three have the same type, and swapping them would still compile.
  InstanceWire wire{instance.node,       instance.status,         instance.epoch,
                    instance.resources,  instance.last_active_ms, std::nullopt,
                    instance.node_label, instance.machine_id,     instance.endpoint_type};
  if (!instance.shell_adapters.empty()) wire.shell_adapters = instance.shell_adapters;
  return base::write_json(wire);
}

base::Status json_read(const base::Json& json, Instance& out) {
  // A failed read returns here, before out is touched, so the caller's instance changes only when
  // the whole record was read.
  ORV_TRY_ASSIGN(InstanceWire wire, base::read_json<InstanceWire>(json));
  out = Instance{std::move(wire.node),
                 wire.status,
                 wire.epoch,
                 std::move(wire.resources),
                 wire.last_active_ms,
                 std::move(wire.shell_adapters).value_or(std::vector<std::string>{}),
                 std::move(wire.node_label),
                 std::move(wire.machine_id),
                 std::move(wire.endpoint_type)};
  return base::ok();
}

base::Result<SubnetRegistry> parse_registry(std::string_view text) {
  base::ParseOptions options;
  // Both tables are maps with one value per key, so a repeated id is refused rather than one of
  // its instance lists being dropped.
  options.refuse_duplicate_keys = true;
  return base::parse_record<SubnetRegistry>(text, options);
}

base::Result<std::string> registry_text(const SubnetRegistry& registry) {
  return base::dump_json_pretty(base::write_json(registry));
}

}  // namespace orv::net
