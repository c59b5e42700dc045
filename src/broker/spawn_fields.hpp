#pragma once
// The check of a "spawn" request's text fields before anything is started.
//
// The program, its arguments, the environment and the working directory reach the operating
// system as C strings, which end at the first NUL byte: "echo\0zzz" would run echo, and an
// argument "a\0b" would reach the child as "a". A brain must get the program and arguments it
// sent or an error, so a field with a NUL byte fails the spawn.

#include "base/result.hpp"
#include "ipc/msg.hpp"

namespace orv::broker {

// Fails with "spawn failed: {field} contains a NUL byte" for the first such field, in the order
// program, args[0], args[1], ..., each env name and its value (ascending names), cwd.
base::Status check_spawn_fields(const ipc::SpawnReq& req);

}  // namespace orv::broker
