#pragma once
// The relay: forwards a rewritten copy of each request to the one upstream
// and streams the answer back. Failures become replies (502) and log lines,
// never exceptions.
//
// The relay, its connection pool and every request it serves share one
// thread: the executor given here and the coroutines calling serve() must run
// on the same single-threaded event loop.

#include "relay/outgoing.hpp"
#include "server/exchange.hpp"
#include "transport/settings.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace transport {
class ConnectionPool;
class SessionPool;
class Connector;
}  // namespace transport

namespace relay {

class ReverseProxy {
public:
    // The upstream is fixed here, once: `scheme` and `host` (with its port,
    // as written) name it, `rewrite` turns each request toward it. The
    // transport at its defaults, with proxies and trusted roots taken from
    // the environment, unless `settings` are given.
    ReverseProxy(boost::asio::any_io_executor executor, std::string scheme, std::string host, Rewriter rewrite);
    ReverseProxy(boost::asio::any_io_executor executor, std::string scheme, std::string host, Rewriter rewrite,
                 transport::TransportSettings settings);
    ~ReverseProxy();
    ReverseProxy(const ReverseProxy&) = delete;
    ReverseProxy& operator=(const ReverseProxy&) = delete;

    // Relays one request; returns when the reply has been written or
    // abandoned. An abandoned reply leaves exchange.finished() false, and the
    // server then closes the connection.
    boost::asio::awaitable<void> serve(server::Exchange& exchange);

private:
    Rewriter rewrite_;
    std::string unusableHost_;  // why every request fails; "" when the host can be reached
    // New connections to the upstream, directly or through a proxy; the
    // idle ones kept; upgrades, which pass an HTTP proxy in a tunnel
    // (CONNECT) of their own. None when the host cannot be reached.
    std::unique_ptr<transport::Connector> connector_;
    std::unique_ptr<transport::ConnectionPool> pool_;
    // HTTP/2 to an upstream that may speak it (TLS, or prior knowledge),
    // falling back to pool_.
    std::unique_ptr<transport::SessionPool> sessions_;
    std::unique_ptr<transport::Connector> upgradeConnector_;  // when it differs
    std::chrono::milliseconds expectContinueWait_;
};

}  // namespace relay
