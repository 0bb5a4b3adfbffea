#pragma once
// One request relayed on one stream of a shared HTTP/2 connection (nghttp2,
// see transport/h2_session.hpp): the request head as HTTP/2 fields, the
// body and the answer streamed with back-pressure both ways. When the
// upstream turns out to speak HTTP/1.1, the request goes over the relay's
// own HTTP/1.1 instead.

#include "relay/outgoing.hpp"
#include "server/exchange.hpp"
#include "transport/connection_pool.hpp"
#include "transport/h2_session.hpp"
#include "transport/session_pool.hpp"

#include <chrono>
#include <optional>
#include <vector>

namespace relay {

// Returns when the reply has been written or abandoned, as relayHttp1.
// `scheme` is the upstream's ("https", or "http" for a plain upstream
// spoken to in HTTP/2 from the start).
boost::asio::awaitable<void> relayHttp2(server::Exchange& exchange, transport::SessionPool& sessions,
                                        transport::ConnectionPool& http1, OutgoingRequest request, std::string scheme,
                                        std::chrono::milliseconds expectContinueWait);

// The request head as it goes up on a stream: the pseudo-fields (:method,
// :scheme, :authority from Host, :path), then the fields upstreamFields
// passes for an exchange (none that belongs to one HTTP/1.1 connection,
// which HTTP/2 forbids: RFC 9113, 8.2.2), names in lower case; the body's
// length when it is stated.
std::vector<transport::H2Field> h2RequestFields(const OutgoingRequest& out, const std::string& scheme,
                                                std::optional<std::uint64_t> bodyLength);

}  // namespace relay
