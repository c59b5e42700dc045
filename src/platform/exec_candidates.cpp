/*
 * Builds the paths as owned strings, lends them out as a null-terminated pointer array, and walks
 * that array with execve until one call does not return. The pointers borrow from the strings, so
 * the string vector must stay alive and unchanged until the exec.
 */
#include "platform/exec_candidates.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include "platform/env.hpp"
#include "platform/fd_io.hpp"

namespace orv::platform {

std::vector<std::string> exec_candidates(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty() || program.find('/') != std::string::npos) return {program};
  std::string path = "/bin:/usr/bin";
  if (auto own = env_raw("PATH")) path = *own;
  // The loop runs to the end, so the last PATH entry wins. A bare "PATH=" leaves an empty path,
  // which gives the one candidate "./program".
  for (const auto& entry : env)
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  std::vector<std::string> candidates;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty element means the current directory: "/bin::/opt" with "ls" gives /bin/ls, ./ls and
    // /opt/ls.
    if (dir.empty()) dir = ".";
    candidates.push_back(dir + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return candidates;
}

std::vector<char*> c_pointers(std::vector<std::string>& texts) {
  std::vector<char*> ptrs;
  ptrs.reserve(texts.size() + 1);
  for (auto& t : texts) ptrs.push_back(t.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

int exec_first(const std::vector<char*>& candidates, char* const* argv, char* const* envp) {
  int err = ENOENT;
  bool denied = false;
  for (char* candidate : candidates) {
    if (!candidate) break;
    ::execve(candidate, argv, envp);
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR) {
      break;
    }
  }
  // A later not-found must not hide an earlier denial; an error that broke the loop is kept as it
  // is.
  if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
  return err;
}

std::size_t read_start_report(const Fd& fd, void* out, std::size_t size) {
  const std::span<std::uint8_t> report(static_cast<std::uint8_t*>(out), size);
  std::size_t got = 0;
  while (got < size) {
    auto n = read_some(fd, report.subspan(got));
    if (!n.ok() || *n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace orv::platform
