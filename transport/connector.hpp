#pragma once
// New connections to the one upstream: name resolution and TCP, TLS to an
// https proxy, a proxy's CONNECT tunnel when the route has one, TLS when the
// upstream is https; all within the connect limit (each TLS handshake also
// within its own limit).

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

// The proxies a connection can go through: an HTTP proxy, or a SOCKS one
// (4a and 5h leave the upstream's name to the proxy to resolve).
enum class ProxyKind { http, socks4, socks4a, socks5, socks5h };

// How the upstream is reached. With a proxy, the TCP connection goes to the
// proxy: http requests are then sent to an HTTP proxy in absolute form, and
// a tunnel (CONNECT) carries https and upgraded connections; a SOCKS proxy
// carries every connection. An https proxy is an HTTP proxy reached over
// TLS: all of that then runs inside the TLS to the proxy.
struct Route {
    std::string host;  // the upstream: a name or an address (an IPv6 one without brackets)
    std::uint16_t port = 0;
    bool tls = false;       // https
    std::string proxyHost;  // empty: straight to the upstream
    std::uint16_t proxyPort = 0;
    ProxyKind proxyKind = ProxyKind::http;
    bool proxyTls = false;           // TLS to the (HTTP) proxy itself: an https proxy
    std::string proxyAuthorization;  // a Proxy-Authorization value, or empty
    bool tunnel = false;             // through the proxy by CONNECT
    bool priorKnowledge = false;     // plain TCP spoken to in HTTP/2 from the first byte
    // SOCKS credentials (SOCKS 4 sends the user alone); empty user: none.
    std::string proxyUser;
    std::string proxyPassword;

    bool viaProxy() const { return !proxyHost.empty(); }
    bool viaSocks() const { return viaProxy() && proxyKind != ProxyKind::http; }
    // Requests name the upstream in absolute form for the proxy to forward.
    bool absoluteForm() const { return viaProxy() && proxyKind == ProxyKind::http && !tunnel; }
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
    std::shared_ptr<boost::asio::ssl::context> tls_;  // only for https upstreams and https proxies
    std::string tlsFailure_;                          // why there is none
};

}  // namespace transport
