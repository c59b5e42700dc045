#pragma once
// How a forked child becomes its program: the paths it tries in turn, worked out before the
// fork because the child may only make async-signal-safe calls, the exec over them, and the
// parent's read of what the child reported when it could not start.
//
//   std::vector<std::string> paths = exec_candidates(program, env);   // before the fork
//   std::vector<char*> path_ptrs = c_pointers(paths);
//   ... fork; in the child: int err = exec_first(path_ptrs, argv, envp); report err, _exit ...
//   ... in the parent: read_start_report(report_read, &err, sizeof err) == 0: it runs ...

#include <cstddef>
#include <string>
#include <vector>

#include "platform/fd.hpp"

namespace orv::platform {

// The paths to try, in order: PATH search for a bare name, as execvp does, with the PATH of
// `env` (entries "NAME=value") when it sets one, else ours, else "/bin:/usr/bin".
std::vector<std::string> exec_candidates(const std::string& program, const std::vector<std::string>& env);

// The texts' C strings and a closing null, for execve's argument and environment lists.
std::vector<char*> c_pointers(std::vector<std::string>& texts);

// In the forked child: execs the first candidate that can run; returns only when none could,
// with the errno that explains it (EACCES when one was found but not allowed, as execvp says).
// Only async-signal-safe calls.
int exec_first(const std::vector<char*>& candidates, char* const* argv, char* const* envp);

// In the parent, once its copy of the report pipe's write end is closed: reads what the child
// wrote before its exec, up to `size` bytes, until the pipe closes (the exec closes it on
// success). Returns the bytes read: 0 means the program started; fewer than `size`, that the
// child failed before it could write its whole report.
std::size_t read_start_report(const Fd& fd, void* out, std::size_t size);

}  // namespace orv::platform
