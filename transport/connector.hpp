#pragma once
// New connections to the one upstream: name resolution and TCP, a proxy's
// CONNECT tunnel when the route has one, TLS when the upstream is https; all
// within the connect limit (TLS also within its own handshake limit).

#include "transport/settings.hpp"
#include "transport/upstream_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace transport {

// How the upstream is reached. With a proxy, the TCP connection goes to the
// proxy: http requests are then sent to it in absolute form, and a tunnel
// (CONNECT) carries https and upgraded connections.
struct Route {
    std::string host;  // the upstream: a name or an address (an IPv6 one without brackets)
    std::uint16_t port = 0;
    bool tls = false;  // https
    std::string proxyHost;  // empty: straight to the upstream
    std::uint16_t proxyPort = 0;
    std::string proxyAuthorization;  // a Proxy-Authorization value, or empty
    bool tunnel = false;             // through the proxy by CONNECT

    bool viaProxy() const { return !proxyHost.empty(); }
};

enum class Protocol { http1, http2 };

struct Connection {
    UpstreamStream stream;
    Protocol protocol = Protocol::http1;
};

class Connector {
public:
    Connector(boost::asio::any_io_executor executor, Route route, const TransportSettings& settings);
    ~Connector();
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // A new connection, ready for HTTP. `offerHttp2`: whether TLS may select
    // HTTP/2 (ALPN); an upgrade needs HTTP/1.1.
    boost::asio::awaitable<boost::system::result<Connection, std::string>> connect(bool offerHttp2);

    const Route& route() const { return route_; }
    const boost::asio::any_io_executor& executor() const { return executor_; }

private:
    struct Attempt;
    boost::asio::awaitable<boost::system::result<Connection, std::string>> steps(Attempt& attempt, bool offerHttp2);

    boost::asio::any_io_executor executor_;
    Route route_;
    std::chrono::milliseconds connectTimeout_;
    std::chrono::milliseconds handshakeTimeout_;
    long keepAliveSeconds_;
    std::shared_ptr<boost::asio::ssl::context> tls_;  // only for https upstreams
    std::string tlsFailure_;                          // why there is none
};

}  // namespace transport
