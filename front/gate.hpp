#pragma once
// The request gate: the one handler of the server. A request passes only
// with the access token in X-Asset-Tag and from a client process whose
// executable is recognised; admitted requests go to the relay.

#include "front/target_url.hpp"
#include "relay/reverse_proxy.hpp"
#include "server/serve.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace front {

// The relay for the target URL, with rewriteRequest as its only rewriter.
std::unique_ptr<relay::ReverseProxy> makeRelay(boost::asio::any_io_executor executor, const TargetUrl& target);

// The SHA-256 digest of a token, made once for the token and once for what
// each request presents.
struct TokenDigest {
    std::array<unsigned char, 32> bytes;
    bool valid = true;  // false when hashing failed
};
TokenDigest digestOf(std::string_view text);

// Compares the first X-Asset-Tag value (missing reads as empty) with the
// token, in time that does not depend on where they differ.
bool tokenMatches(const server::RequestHead& request, const TokenDigest& token);

// Answers 403 with the message as a plain-text body.
boost::asio::awaitable<void> refuse(server::Exchange& exchange, std::string_view message);

// The server's handlers: for each connection, a request handler that runs
// the token check, the connection's client process check, then the relay.
// The relay must outlive them.
server::ConnectionHandlers makeConnectionHandlers(std::string token, relay::ReverseProxy& relay);

}  // namespace front
