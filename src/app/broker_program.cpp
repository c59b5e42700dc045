/*
 * Brings up a broker in a fixed order: data root, identity key, network host, then the broker on
 * its socket, which takes over the host. A step that fails returns its error at once, so the
 * announcement is made only after the bind has succeeded.
 */
#include "app/broker_program.hpp"

#include <csignal>
#include <memory>
#include <string>
#include <utility>

#include "app/store_membership.hpp"
#include "broker/broker.hpp"
#include "broker/served_broker.hpp"
#include "nethost/nethost.hpp"
#include "proto/identity.hpp"
#include "store/identity_key.hpp"

namespace orv::app {

store::Path broker_journal_path(const store::Path& root) { return root / "effects.log"; }

base::Error serve_broker(const BrokerOptions& options,
                         const std::function<void(std::string_view)>& announce) {
  auto root = store::find_perch();
  if (!root.ok()) return root.error();

  // Made on every start, as the call below needs a key to store if there is none yet. The node
  // runs with the key that call returns.
  const proto::SigningKey fresh = proto::generate_signing_key();
  auto secret =
      store::load_or_create_identity_key(store::identity_key_path(), proto::secret_key_bytes(fresh));
  if (!secret.ok()) return secret.error();

  nethost::NetHostConfig config;
  config.relay = net::RelayChoice::disabled();
  config.secret_key = proto::signing_key_from_bytes(*secret);
  config.membership = std::make_shared<net::mesh::MembershipSource>(store_membership_source());
  config.bind = options.bind;
  config.no_address_lookup = options.no_address_lookup;
  auto net = nethost::NetHost::start(std::move(config));
  if (!net.ok()) return base::make_error(net.error().kind, "network host: " + net.error().message);
  // Read now, because the host is moved into the broker below.
  const std::string node_id = (*net)->node_id_hex();

  auto broker = broker::Broker::bind(options.socket, broker_journal_path(*root), std::move(*net));
  if (!broker.ok()) return broker.error();
  announce("serving on " + options.socket + " as " + node_id);
  broker::serve_until_stop_signal(std::move(*broker));
}

}  // namespace orv::app
