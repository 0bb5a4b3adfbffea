#pragma once
// The relay: forwards a rewritten copy of each request to the one upstream
// and streams the answer back. Failures become replies (502) and log lines,
// never exceptions.
//
// The relay, its upstream's connections and every request it serves share
// one thread: the executor given here and the coroutines calling serve() must run
// on the same single-threaded event loop.

#include "relay/outgoing.hpp"
#include "server/exchange.hpp"
#include "transport/settings.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace transport {
class Upstream;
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
    boost::asio::awaitable<void> relayExchange(server::Exchange& exchange, const OutgoingRequest& request);

    Rewriter rewrite_;
    std::string unusableHost_;  // why every request fails; "" when the host can be reached
    // Every connection to the upstream; none when it cannot be reached.
    std::unique_ptr<transport::Upstream> upstream_;
    std::chrono::milliseconds expectContinueWait_;
};

}  // namespace relay
