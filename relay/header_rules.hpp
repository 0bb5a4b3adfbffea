#pragma once
// The header rules of the reverse proxy, as plain functions: what is copied
// from a request, what the relay adds to it, and what the reply announces.
// Which fields cross a hop is field_rules' one table for each direction.

#include "relay/field_rules.hpp"
#include "relay/outgoing.hpp"

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace relay {

// The relay's copy of an incoming request head: method, scheme "https", the
// Host header as URL host and Host value, the target split into path and
// query (the path decoded; with a malformed escape it is kept as written),
// and every other header in arrival order, its name in canonical form.
OutgoingRequest copyRequest(const boost::beast::http::request_header<>& incoming);

// The protocol asked for when Connection names "Upgrade"; "" otherwise.
std::string upgradeType(const Fields& fields);

// X-Forwarded-For: the earlier values joined with ", ", then the client.
std::string forwardedFor(const Fields& fields, std::string_view clientIp);

// The trailer names announced by a Trailer header.
std::vector<std::string> announcedTrailers(const Fields& fields);

// The first transfer coding an answer names other than plain chunked:
// another coding's name without its parameters, or chunked with
// parameters as written; "" when there is none.
std::string unchunkedCoding(const Fields& answer);

// Whether each piece of the body should be flushed to the client at once:
// an event stream, or a body whose length is not announced.
bool flushEachWrite(const Fields& answer);

// Whether `host` can be placed in a URL as its authority unchanged.
bool isPlainHost(std::string_view host);

// The relay's copy of a request, ready to go upstream, and the protocol it
// asks to switch to ("" for none).
struct PreparedRequest {
    OutgoingRequest request;
    std::string upgrade;
};

// Why a request is not relayed: the status it is answered with, and what
// the log says of it.
struct NotRelayed {
    unsigned status;
    std::string description;
};

// Every header rule of the relay, in order: the copy, `rewrite`, the
// upgrade asked for, hop-by-hop headers removed, Te and the upgrade kept,
// X-Forwarded-For extended with `clientIp`. Refused: an unprintable upgrade
// protocol (502), and X-Forwarded-For values too long to join into one
// field (431).
boost::system::result<PreparedRequest, NotRelayed> prepareRequest(const boost::beast::http::request_header<>& incoming,
                                                                  std::string_view clientIp, const Rewriter& rewrite);

}  // namespace relay
