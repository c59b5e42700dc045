// Two or three network hosts on loopback that admit peers only after the seed proof.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/endpoint.hpp"
#include "nethost/nethost.hpp"
#include "support/eventually.hpp"
#include "support/host_addr.hpp"
#include "support/loopback_host_config.hpp"
#include "support/subnet_key.hpp"

namespace orv::nethost {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

// The key list is captured by value and every call of the callback returns a fresh copy, so a
// host's membership stays fixed for the whole test.
std::shared_ptr<net::mesh::MembershipSource> source(std::vector<net::mesh::SubnetKey> keys) {
  return std::make_shared<net::mesh::MembershipSource>([keys] { return keys; });
}

using testsupport::key;

// A null membership starts a host that does not ask for the seed proof. If the start fails, the
// test is marked failed and nullptr comes back, so callers must assert on the pointer before using
// it.
std::shared_ptr<NetHost> start_host(std::shared_ptr<net::mesh::MembershipSource> membership,
                                    std::chrono::milliseconds op_timeout = DEFAULT_OP_TIMEOUT) {
  NetHostConfig c = testsupport::loopback_host_config();
  c.membership = std::move(membership);
  c.op_timeout = op_timeout;
  auto host = NetHost::start(std::move(c));
  EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error().message);
  return host.ok() ? std::move(*host) : nullptr;
}

using testsupport::addr_of;

TEST(MembershipHosts, MemberIsAdmittedBothWays) {
  auto a = start_host(source({key("home", "seed-home-0123456789", 1)}));
  // The second host also holds "work", which the first does not know. One common subnet is enough
  // for admission.
  auto b = start_host(source({key("work", "w", 1), key("home", "seed-home-0123456789", 1)}));
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(addr_of(*b));
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;
  EXPECT_EQ(dialed->remote_id_hex, b->node_id_hex());
  EXPECT_EQ(a->conn_count(), 1u);
  // The dialer's count is settled once dial returns, but the accepting host finishes its side on
  // its own, so its count has to be polled.
  EXPECT_TRUE(eventually([&] { return b->conn_count() == 1; }));
  // The proof stream is never registered as a data stream on either side.
  EXPECT_TRUE(a->list_streams().empty());
  EXPECT_TRUE(b->list_streams().empty());
  // A data stream opened afterwards is the first one the peer sees.
  auto stream = a->open_stream(dialed->conn_id);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  ASSERT_TRUE(a->send(*stream, base::to_bytes("hi"), false).ok());
  EXPECT_TRUE(eventually([&] { return b->list_streams().size() == 1; }));
}

// The dialing host has rotated to epoch 2 and keeps the old seed as previous, while the other
// knows only epoch 1. Their match on epoch 1 is enough to connect.
TEST(MembershipHosts, PreviousSeedStillAdmits) {
  net::mesh::SubnetKey rotated = key("home", "new-seed", 2);
  rotated.previous.emplace(base::to_bytes("old-seed"), 1);
  auto a = start_host(source({rotated}));
  auto b = start_host(source({key("home", "old-seed", 1)}));
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(addr_of(*b));
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;
  EXPECT_TRUE(eventually([&] { return b->conn_count() == 1; }));
}

TEST(MembershipHosts, NonMemberIsRefusedAndLeavesNoTrace) {
  auto a = start_host(source({key("home", "right-seed", 1)}));
  auto c = start_host(source({key("home", "wrong-seed", 1)}));
  ASSERT_TRUE(a && c);
  auto dialed = a->dial(addr_of(*c));
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.error().kind, base::ErrorKind::Other);
  // The text is the same as in the test without a common subnet, so the caller cannot tell a wrong
  // seed from an unknown name.
  EXPECT_EQ(dialed.error().message, "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(a->conn_count(), 0u);
  EXPECT_EQ(c->conn_count(), 0u);

  // The refused dialer cannot get in the other way round either.
  auto back = c->dial(addr_of(*a));
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().message, "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(a->conn_count(), 0u);
}

// Seed and epoch are equal and only the names differ. A shared seed alone does not make two hosts
// members of the same subnet.
TEST(MembershipHosts, NoCommonSubnetIsRefused) {
  auto a = start_host(source({key("home", "s", 1)}));
  auto c = start_host(source({key("work", "s", 1)}));
  ASSERT_TRUE(a && c);
  auto dialed = a->dial(addr_of(*c));
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.error().message, "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(c->conn_count(), 0u);
}

TEST(MembershipHosts, DialerWithMembershipAgainstHostWithoutOneEndsAtTheBound) {
  // The short timeout applies to the dialer, which waits for a proof the plain host never gives.
  // The dial then fails with the timeout message instead of the refusal message.
  auto a = start_host(source({key("home", "s", 1)}), 500ms);
  auto plain = start_host(nullptr);
  ASSERT_TRUE(a && plain);
  auto dialed = a->dial(addr_of(*plain));
  ASSERT_FALSE(dialed.ok());
  EXPECT_NE(dialed.error().message.find("exceeded the"), std::string::npos) << dialed.error().message;
  EXPECT_EQ(a->conn_count(), 0u);
}

// A peer that connects but never starts the proof holds the accepting host's connection task
// only until the acceptor's bound; then the connection is dropped.
TEST(MembershipHosts, SilentPeerIsDroppedAfterTheAcceptorBound) {
  auto guarded = start_host(source({key("home", "s", 1)}));
  auto plain = start_host(nullptr);
  ASSERT_TRUE(guarded && plain);
  auto dialed = plain->dial(addr_of(*guarded));
  // The plain host runs no proof, so its dial succeeds as soon as the connection stands. It counts
  // the connection while the guarded host, still waiting for the proof, does not.
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;
  EXPECT_EQ(plain->conn_count(), 1u);
  EXPECT_EQ(guarded->conn_count(), 0u);
  // The 40 seconds have to outlast the acceptor's bound. If that bound is raised beyond them, this
  // wait must grow too.
  EXPECT_TRUE(eventually([&] { return plain->conn_count() == 0; }, 40s));
  EXPECT_EQ(guarded->conn_count(), 0u);
}

}  // namespace
}  // namespace orv::nethost
