#pragma once
// TLS towards the upstream (or nothing else): the certificate is always
// verified, against the system's roots (on Linux SSL_CERT_FILE and
// SSL_CERT_DIR replace them; on Windows the Windows root store), and must
// name the upstream's host.

#include "transport/connector.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace transport {

// The context shared by every connection to the upstream: its trusted
// roots are loaded once.
boost::system::result<std::shared_ptr<boost::asio::ssl::context>, std::string> clientTlsContext(
    const TransportSettings& settings);

// Negotiates TLS on a connected stream: the server name sent and checked is
// `host`; ALPN offers h2 and http/1.1 when `offerHttp2`, else http/1.1.
// The protocol the upstream selected (HTTP/1.1 when it selected none).
boost::asio::awaitable<boost::system::result<Protocol, std::string>> negotiateTls(
    UpstreamStream& stream, boost::asio::ssl::context& context, const std::string& host, bool offerHttp2,
    std::chrono::milliseconds limit);

}  // namespace transport
