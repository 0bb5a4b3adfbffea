#pragma once
// One request that asks for a protocol upgrade: it goes to the upstream on
// a connection of its own, written and read by Beast; a matching 101 hands
// both connections over to a tunnel that copies bytes both ways.

#include "relay/outgoing.hpp"
#include "server/exchange.hpp"
#include "transport/upstream.hpp"

#include <string_view>

namespace relay {

// The connection is `upstream`'s for an upgrade (HTTP/1.1 always; through
// a proxy, a tunnel) and ends with the exchange.
boost::asio::awaitable<void> relayUpgrade(server::Exchange& exchange, transport::Upstream& upstream,
                                          const OutgoingRequest& request, std::string_view protocol);

}  // namespace relay
