/*
 * Names the machine from COMPUTERNAME, even when that is set but empty, and asks the system only
 * when it is absent.
 */
#include "platform/computer_name.hpp"

#include <unistd.h>

#include "base/utf8.hpp"
#include "platform/env.hpp"

namespace orv::platform {

std::optional<std::string> computer_name() {
  EnvValue env = env_lookup("COMPUTERNAME");
  if (env.state == EnvValue::State::Text) return std::move(env.value);
  if (env.state == EnvValue::State::NotUnicode) return std::nullopt;
  char buf[256] = {};
  // The zeroed last byte is withheld, so the name stays terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (!base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace orv::platform
