#pragma once
// One request's relay through a curl transfer (every request but an
// upgrade): its body goes up as the client sends it, the answer comes down
// as the upstream sends it.

#include "relay/outgoing.hpp"
#include "server/exchange.hpp"
#include "transport/upstream.hpp"

namespace relay {

// Returns when the reply has been written or abandoned (an abandoned reply
// leaves exchange.finished() false, and the server closes the connection).
boost::asio::awaitable<void> relayTransfer(server::Exchange& exchange, transport::Upstream& upstream,
                                           OutgoingRequest request);

}  // namespace relay
