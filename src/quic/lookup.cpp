#include "quic/lookup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/env.hpp"

namespace orv::quic::detail {

namespace {

// A directory we may trust: ours, a real directory, closed to everyone else.
bool private_dir(const std::string& path, bool create) {
  if (create) ::mkdir(path.c_str(), 0700);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

base::Result<std::string> lookup_dir() {
  if (auto dir = platform::env_raw("ORV_QUIC_LOOKUP_DIR"); dir && !dir->empty()) {
    if (private_dir(*dir, true)) return *dir;
    return base::other_error("address lookup directory is not private: " + *dir);
  }
  if (auto xdg = platform::env_raw("XDG_RUNTIME_DIR"); xdg && xdg->starts_with('/')) {
    struct stat st {};
    if (::lstat(xdg->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
      std::string dir = *xdg + "/orv-quic";
      if (private_dir(dir, true)) return dir;
    }
  }
  std::string dir = "/tmp/orv-quic-" + std::to_string(::getuid());
  if (private_dir(dir, true)) return dir;
  return base::other_error("address lookup directory is not private: " + dir);
}

std::atomic<unsigned> g_counter{0};

}  // namespace

base::Result<LookupEntry> LookupEntry::publish(const EndpointId& id, const std::vector<IpAddr>& addrs) {
  auto dir = lookup_dir();
  if (!dir) return std::move(dir).error();
  std::string name = id_hex(id) + "." + std::to_string(::getpid()) + "." + std::to_string(g_counter++);
  std::string path = *dir + "/" + name;
  std::string tmp = *dir + "/.tmp-" + name;
  std::string text;
  for (const auto& a : addrs)
    if (a.address().is_loopback()) text += ip_addr_text(a) + "\n";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::errno_error(errno, "address lookup");
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::errno_error(err, "address lookup");
  }
  return LookupEntry(std::move(path));
}

void LookupEntry::withdraw() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

std::vector<IpAddr> lookup_local(const EndpointId& id) {
  std::vector<IpAddr> out;
  auto dir = lookup_dir();
  if (!dir) return out;
  std::string prefix = id_hex(id) + ".";
  DIR* d = ::opendir(dir->c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string path = *dir + "/" + name;
    // "<id>.<pid>.<n>": an entry whose process is gone is stale and removed.
    auto rest = name.substr(prefix.size());
    auto dot = rest.find('.');
    long pid = std::strtol(rest.substr(0, dot).c_str(), nullptr, 10);
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
      ::unlink(path.c_str());
      continue;
    }
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      auto ip = parse_ip_addr(line);
      if (ip && ip->address().is_loopback()) {
        bool dup = false;
        for (auto& have : out) dup = dup || have == *ip;
        if (!dup) out.push_back(*ip);
      }
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace orv::quic::detail
