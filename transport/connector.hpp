#pragma once
// New connections to the one upstream: name resolution and TCP, TLS to an
// https proxy, the way through a proxy (a CONNECT tunnel, a SOCKS handshake)
// when the route has one, TLS when the upstream is https; all within the
// connect limit (each TLS handshake also within its own limit).

#include "transport/settings.hpp"
#include "transport/upstream_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace transport {

// An HTTP proxy: plain http requests are sent to it in absolute form for it
// to forward, and a tunnel (CONNECT) carries https and upgraded connections.
// An https proxy is one reached over TLS: all of that then runs inside the
// TLS to the proxy.
//
// Every member of a proxy has an initializer, so that one may be written
// naming only some (HttpProxy{.port = 443, .tls = true}) without
// -Wmissing-field-initializers.
struct HttpProxy {
    std::string host = {};  // a name or an address (an IPv6 one without brackets)
    std::uint16_t port = 0;
    bool tls = false;                // an https proxy
    std::string authorization = {};  // a Proxy-Authorization value, or empty
    bool tunnel = false;             // every connection through it by CONNECT

    friend bool operator==(const HttpProxy&, const HttpProxy&) = default;
};

// 4 and 5 are given the upstream's address, resolved here; 4a and 5h its
// name, for the proxy to resolve.
enum class SocksVersion { v4, v4a, v5, v5h };

// A SOCKS proxy, which carries every connection as it is.
struct SocksProxy {
    std::string host = {};  // a name or an address (an IPv6 one without brackets)
    std::uint16_t port = 0;
    SocksVersion version = SocksVersion::v5;
    // Credentials (SOCKS 4 sends the user alone); both empty: none.
    std::string user = {};
    std::string password = {};

    friend bool operator==(const SocksProxy&, const SocksProxy&) = default;
};

// A proxy before the upstream. Each kind holds what only it needs. A new kind
// is one more alternative: each std::visit that calls a function of every
// kind (the connector's openThrough, for one) then fails to compile until
// the new kind has its own.
using Proxy = std::variant<HttpProxy, SocksProxy>;

// How the upstream is reached: directly, or through a proxy, to which the
// TCP connection then goes.
struct Route {
    std::string host;  // the upstream: a name or an address (an IPv6 one without brackets)
    std::uint16_t port = 0;
    bool tls = false;             // https
    bool priorKnowledge = false;  // plain TCP spoken to in HTTP/2 from the first byte
    std::optional<Proxy> proxy;   // none: straight to the upstream

    bool viaProxy() const { return proxy.has_value(); }
    // The HTTP proxy that requests are sent to in absolute form, one that
    // does not tunnel them; null for any other route.
    const HttpProxy* forwardingProxy() const {
        const HttpProxy* http = proxy ? std::get_if<HttpProxy>(&*proxy) : nullptr;
        return http && !http->tunnel ? http : nullptr;
    }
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
    using Opened = boost::system::result<void, std::string>;
    boost::asio::awaitable<boost::system::result<Connection, std::string>> steps(Attempt& attempt, bool offerHttp2);
    // The way through the proxy at the other end of the attempt's
    // connection to the upstream, one overload for each kind of proxy.
    boost::asio::awaitable<Opened> openThrough(Attempt& attempt, const HttpProxy& proxy);
    boost::asio::awaitable<Opened> openThrough(Attempt& attempt, const SocksProxy& proxy);

    boost::asio::any_io_executor executor_;
    Route route_;
    std::chrono::milliseconds connectTimeout_;
    std::chrono::milliseconds handshakeTimeout_;
    long keepAliveSeconds_;
    long keepAliveProbes_;
    std::chrono::milliseconds unacknowledgedTimeout_;
    // Only for https upstreams and https proxies; it keeps their sessions to
    // resume (transport/tls.hpp).
    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::string tlsFailure_;  // why there is none
};

}  // namespace transport
