#pragma once
// Forwards a rewritten copy of each request to an upstream and streams the
// answer back. Failures become replies (502) and log lines, never exceptions.
//
// The relay, its connection pool and every request it serves share one
// thread: the executor given here and the coroutines calling serve() must run
// on the same single-threaded event loop.

#include "net/exchange.hpp"
#include "net/outgoing.hpp"
#include "net/transport_settings.hpp"

#include <memory>

namespace net {

class ReverseProxy {
public:
    // The transport at its defaults, with proxies and trusted roots taken
    // from the environment.
    ReverseProxy(asio::any_io_executor executor, Rewriter rewrite);
    ReverseProxy(asio::any_io_executor executor, Rewriter rewrite, TransportSettings settings);
    ~ReverseProxy();
    ReverseProxy(const ReverseProxy&) = delete;
    ReverseProxy& operator=(const ReverseProxy&) = delete;

    // Relays one request; returns when the reply has been written or
    // abandoned. An abandoned reply leaves exchange.finished() false, and the
    // server then closes the connection.
    asio::awaitable<void> serve(Exchange& exchange);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace net
