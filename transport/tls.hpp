#pragma once
// TLS towards the upstream or an https proxy: the certificate is always
// verified and must name the upstream's host: on Linux by OpenSSL against
// the system's roots (SSL_CERT_FILE and SSL_CERT_DIR replace them), on
// Windows by Windows itself (windows_chain.hpp). Sessions are resumed: a new connection to a
// peer verified before offers a session kept from an earlier one.

#include "transport/connector.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace transport {

// The context shared by every connection to the upstream and its https
// proxy: its trusted roots are loaded once, and it keeps the sessions of
// handshakes that succeeded, a few for each peer, for later connections to
// resume.
boost::system::result<std::shared_ptr<boost::asio::ssl::context>, std::string> clientTlsContext(
    const TransportSettings& settings);

// Whom the TLS is with, as failures name it.
enum class TlsPeer { upstream, proxy };

// Negotiates TLS on a connected stream, over its TCP connection or, when
// TLS already runs there (to an https proxy), inside that TLS: the server
// name sent and checked is `host`; ALPN offers h2 and http/1.1 when
// `offerHttp2`, else http/1.1. A session kept for the peer at `host` and
// `port` is offered (`context` is clientTlsContext's). The protocol the
// peer selected (HTTP/1.1 when it selected none).
boost::asio::awaitable<boost::system::result<Protocol, std::string>> negotiateTls(
    UpstreamStream& stream, boost::asio::ssl::context& context, const std::string& host, std::uint16_t port,
    bool offerHttp2, std::chrono::milliseconds limit, TlsPeer peer = TlsPeer::upstream);

}  // namespace transport
