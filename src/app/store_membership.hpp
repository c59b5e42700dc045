#pragma once
// The membership source of a broker a user runs: the subnets of the data root's subnet store
// less those its attachment store marks detached, read from the files at every call, so a
// subnet created or joined while the broker runs counts from the next admission on. A record
// whose seed is not 40 hex digits takes no part (the store keeps it as it is).

#include <vector>

#include "net/mesh/membership.hpp"
#include "store/attachment.hpp"
#include "store/subnet.hpp"

namespace orv::app {

// The keys of `subnets` without the detached ones, in the store's order. A rotated subnet's
// previous seed counts as the generation before its epoch.
std::vector<net::mesh::SubnetKey> membership_keys(const store::SubnetStore& subnets,
                                                  const store::AttachmentStore& attachment);

// Reads store::subnet_path() and store::attachment_path() afresh at each call (ORV_HOME as it
// is then). Safe to call from any thread.
net::mesh::MembershipSource store_membership_source();

}  // namespace orv::app
