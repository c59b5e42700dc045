// A broker with a loopback network host in a process of its own, for tests that kill it with
// SIGKILL and start it again on the same journal and identity:
//
//   orv-itest-broker-child <socket name> <data dir>
//
// The identity is the 32-byte ed25519 secret as exactly 64 lowercase hex characters in
// <data dir>/identity.key, an owner-only file (kept off the command line, where every user of
// the machine could read it); the journal is
// <data dir>/effects.log. The process serves until it is killed; SIGTERM and SIGINT end it in
// order (broker::serve_until_stop_signal), and it then ends by that signal.

#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "broker/broker.hpp"
#include "broker/served_broker.hpp"
#include "nethost/nethost.hpp"
#include "platform/stop_signals.hpp"
#include "proto/identity.hpp"
#include "store/identity_key.hpp"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "orv-itest-broker-child: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

// The file exists to keep the key private: one that others may read, or that holds anything
// but the key, is refused rather than trusted (store/identity_key.hpp, which orv-broker reads
// its key with too).
orv::proto::SigningKey read_identity(const std::filesystem::path& file) {
  auto secret = orv::store::read_identity_key(file);
  if (!secret.ok()) die(secret.error().message);
  return orv::proto::signing_key_from_bytes(*secret);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread leaves the two signals to the one waiting.
  orv::platform::block_stop_signals();
  if (argc != 3) die("usage: orv-itest-broker-child <socket name> <data dir>");
  // A test that dies without killing its broker must not leave it serving.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) die("the test that started this broker is gone");
  if (::getenv("ORV_NTP_SERVER") == nullptr) ::setenv("ORV_NTP_SERVER", "off", 1);
  std::signal(SIGPIPE, SIG_IGN);
  const std::string socket_name = argv[1];
  const std::filesystem::path dir = argv[2];

  orv::nethost::NetHostConfig config;
  config.relay = orv::net::RelayChoice::disabled();
  config.secret_key = read_identity(dir / "identity.key");
  config.membership = nullptr;
  config.bind = orv::net::BindMode::loopback();
  config.no_address_lookup = true;

  auto net = orv::nethost::NetHost::start(std::move(config));
  if (!net.ok()) die("net host start: " + net.error().message);
  auto broker = orv::broker::Broker::bind(socket_name, dir / "effects.log", std::move(*net));
  if (!broker.ok()) die("bind broker: " + broker.error().message);
  orv::broker::serve_until_stop_signal(std::move(*broker));
}
