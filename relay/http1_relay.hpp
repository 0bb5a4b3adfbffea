#pragma once
// One request relayed over the relay's own HTTP/1.1 on a connection the
// upstream lent: Beast frames the request as the client framed it and reads
// the answer once, strictly; both bodies stream with back-pressure.

#include "relay/reply.hpp"
#include "transport/upstream.hpp"

namespace relay {

// Returns when the reply has been written or abandoned (an abandoned reply
// leaves exchange.finished() false, and the server closes the connection),
// or, true, when the request is to go again (the upstream's resend rule);
// the lease has ended either way.
boost::asio::awaitable<bool> relayHttp1(const Attempt& attempt, transport::ConnectionLease lease);

}  // namespace relay
