#pragma once
// One request relayed on one stream of a shared HTTP/2 connection (nghttp2,
// see transport/h2_session.hpp): the request head as HTTP/2 fields, the
// body and the answer streamed with back-pressure both ways.

#include "relay/outgoing.hpp"
#include "relay/reply.hpp"
#include "transport/h2_session.hpp"
#include "transport/upstream.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace relay {

// Returns as relayHttp1: false when the reply has been written or
// abandoned, true when the request is to go again; the lease has ended
// either way.
boost::asio::awaitable<bool> relayHttp2(const Attempt& attempt, transport::StreamLease lease);

// The request head as it goes up on a stream: the pseudo-fields (:method,
// :scheme, :authority from Host, :path), then the fields upstreamFields
// passes for an exchange (none that belongs to one HTTP/1.1 connection,
// which HTTP/2 forbids: RFC 9113, 8.2.2), names in lower case; the body's
// length when it is stated.
std::vector<transport::H2Field> h2RequestFields(const OutgoingRequest& out, std::string_view scheme,
                                                std::optional<std::uint64_t> bodyLength);

// The bytes of those fields as an HTTP/1.1 head would hold them, which the
// bound on a request head going up is measured in.
std::size_t headBytes(const std::vector<transport::H2Field>& fields);

}  // namespace relay
