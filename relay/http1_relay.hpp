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

// The longest request head sent upstream, over HTTP/1.1 and HTTP/2 alike:
// the longest the server reads. A head the relay lengthened past it (a long
// target path, its own fields) is refused rather than sent.
inline constexpr std::size_t maxUpstreamHeadBytes = server::maxHeaderBytes;

// Answers 431 and logs it when `bytes` of request head are more than goes
// upstream; false when the head fits.
boost::asio::awaitable<bool> refuseLargeHead(server::Exchange& exchange, std::size_t bytes);

}  // namespace relay
