/*
 * Scans the text fields of a spawn request for an embedded NUL and reports the first one found,
 * naming the field without echoing its content.
 */
#include "broker/spawn_fields.hpp"

#include <string>
#include <string_view>

namespace orv::broker {
namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

base::Error nul_in(const std::string& field) {
  return base::invalid_input("spawn failed: " + field + " contains a NUL byte");
}

}  // namespace

base::Status check_spawn_fields(const ipc::SpawnReq& req) {
  if (has_nul(req.program)) return nul_in("program");
  // Positions count from 0, so a NUL in the second argument is reported as args[1].
  for (std::size_t i = 0; i < req.args.size(); ++i)
    if (has_nul(req.args[i])) return nul_in("args[" + std::to_string(i) + "]");
  for (const auto& [name, value] : req.env) {
    // The name is outside input: it is not repeated in the text.
    if (has_nul(name)) return nul_in("an env name");
    if (has_nul(value)) return nul_in("an env value");
  }
  if (req.cwd && has_nul(*req.cwd)) return nul_in("cwd");
  return base::ok();
}

}  // namespace orv::broker
