#pragma once
// One request relayed over the relay's own HTTP/1.1 on a plain connection
// from the pool: Beast frames the request as the client framed it and reads
// the answer once, strictly; both bodies stream with back-pressure.

#include "relay/outgoing.hpp"
#include "server/exchange.hpp"
#include "transport/connection_pool.hpp"

namespace relay {

// Returns when the reply has been written or abandoned (an abandoned reply
// leaves exchange.finished() false, and the server closes the connection).
// `expectContinueWait` is how long the upstream has to ask for a body the
// client offered with "Expect: 100-continue".
boost::asio::awaitable<void> relayHttp1(server::Exchange& exchange, transport::ConnectionPool& pool,
                                        OutgoingRequest request, std::chrono::milliseconds expectContinueWait);

}  // namespace relay
