#include "transport/connector.hpp"

#include "io/error_text.hpp"
#include "io/no_throw.hpp"
#include "transport/proxy_route.hpp"
#include "transport/proxy_tunnel.hpp"
#include "transport/socks.hpp"
#include "transport/tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <tuple>

#ifdef _WIN32
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

namespace transport {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;
using Made = boost::system::result<Connection, std::string>;

namespace {

#ifdef _WIN32
// Not in every SDK's headers (Windows 10, 1709 and later; TCP_MAXRT since
// Vista).
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#endif

// How an upstream connection finds out that its path died, whatever it is
// doing. While it is idle or an answer is awaited, keep-alive probes go
// after `keepAlive` seconds of silence and as often again; `probes`
// unanswered end it (Windows versions without the count option send 10).
// While data of ours is unacknowledged (a request, a probe), `unacknowledged`
// ends it: the kernel alone would retransmit for about 15 minutes. A live
// upstream acknowledges what it gets and answers probes however long it
// thinks, so neither bounds the time it takes to answer.
void setLiveness(tcp::socket& socket, long keepAlive, long probes, std::chrono::milliseconds unacknowledged) {
    error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    using Probes = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
    socket.set_option(Probes(static_cast<int>(probes)), ignored);
#ifdef _WIN32
    tcp_keepalive values{1, static_cast<ULONG>(keepAlive * 1000), static_cast<ULONG>(keepAlive * 1000)};
    DWORD returned = 0;
    WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
             nullptr);
    // In whole seconds, at least one.
    using MaxRetransmit = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_MAXRT>;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(unacknowledged).count();
    socket.set_option(MaxRetransmit(static_cast<int>(std::max<long long>(seconds, 1))), ignored);
#else
    using Idle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
    using Interval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
    using UserTimeout = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>;
    socket.set_option(Idle(static_cast<int>(keepAlive)), ignored);
    socket.set_option(Interval(static_cast<int>(keepAlive)), ignored);
    socket.set_option(UserTimeout(static_cast<int>(unacknowledged.count())), ignored);
#endif
}

// A socket set up once, before it connects: non-blocking from the start
// (the pool's checks read it without waiting, and the connect then needs no
// switch of its own), no delay for small writes, and the liveness rules.
struct SocketSetup {
    long keepAlive;
    long probes;
    std::chrono::milliseconds unacknowledged;
};

error_code openFor(tcp::socket& socket, const tcp::endpoint& to, const SocketSetup& setup) {
    error_code ec;
    if (socket.is_open()) socket.close(ec);
    socket.open(to.protocol(), ec);
    if (ec) return ec;
    socket.non_blocking(true, ec);
    if (ec) return ec;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    setLiveness(socket, setup.keepAlive, setup.probes, setup.unacknowledged);
    return {};
}

// Tries the endpoints in turn, each on a socket set up anew.
template <class Endpoints>
asio::awaitable<error_code> connectToAny(tcp::socket& socket, const Endpoints& endpoints, const bool& timedOut,
                                         const SocketSetup& setup) {
    error_code ec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        if (timedOut) co_return asio::error::timed_out;
        const tcp::endpoint to(entry);
        if ((ec = openFor(socket, to, setup))) continue;
        std::tie(ec) = co_await socket.async_connect(to, io::noThrow);
        if (!ec) co_return ec;
    }
    co_return timedOut ? asio::error::timed_out : ec;
}

// The address, then a connection to it. An address needs no resolver
// (whose lookups run on a thread of their own); it is read as the proxy
// rules read it (hostAddress), "127.1" as 127.0.0.1. `timedOut` is set by
// the deadline, which cancels the lookup.
asio::awaitable<error_code> resolveAndConnect(tcp::socket& socket, tcp::resolver& resolver, const bool& timedOut,
                                              const std::string& host, std::uint16_t port, const SocketSetup& setup) {
    if (const auto address = hostAddress(host))
        co_return co_await connectToAny(socket, std::array{tcp::endpoint(*address, port)}, timedOut, setup);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), io::noThrow);
    if (rec) co_return rec;
    co_return co_await connectToAny(socket, endpoints, timedOut, setup);
}

}  // namespace

// What a connection attempt shares with its deadline, which may fire after
// the attempt has ended.
struct Connector::Attempt {
    explicit Attempt(const asio::any_io_executor& executor) : stream(executor), resolver(executor) {}
    UpstreamStream stream;
    tcp::resolver resolver;
    bool timedOut = false;
};

namespace {

std::string place(const std::string& host, std::uint16_t port) { return host + " port " + std::to_string(port); }

// Whatever its kind, a proxy is reached at its host and port.
const std::string& hostOf(const Proxy& proxy) {
    return std::visit([](const auto& kind) -> const std::string& { return kind.host; }, proxy);
}
std::uint16_t portOf(const Proxy& proxy) {
    return std::visit([](const auto& kind) { return kind.port; }, proxy);
}

// TLS to the proxy itself: an https proxy.
bool tlsToProxy(const HttpProxy& proxy) { return proxy.tls; }
bool tlsToProxy(const SocksProxy&) { return false; }
bool tlsToProxy(const Route& route) {
    return route.proxy && std::visit([](const auto& proxy) { return tlsToProxy(proxy); }, *route.proxy);
}

}  // namespace

Connector::Connector(asio::any_io_executor executor, Route route, const TransportSettings& settings)
    : executor_(std::move(executor)),
      route_(std::move(route)),
      connectTimeout_(settings.connectTimeout),
      handshakeTimeout_(settings.tlsHandshakeTimeout),
      keepAliveSeconds_(settings.keepAliveSeconds),
      keepAliveProbes_(settings.keepAliveProbes),
      unacknowledgedTimeout_(settings.unacknowledgedTimeout) {
    // One context serves the proxy and the upstream: the same roots vouch
    // for both, and what differs (the name checked, ALPN, the session
    // offered) is set for each connection. Its sessions are the connector's:
    // each new connection may resume one that an earlier one left.
    if (!route_.tls && !tlsToProxy(route_)) return;
    auto context = clientTlsContext(settings);
    if (context)
        tls_ = std::move(*context);
    else
        tlsFailure_ = context.error();
}

Connector::~Connector() = default;

asio::awaitable<Made> Connector::connect(bool offerHttp2) {
    if ((route_.tls || tlsToProxy(route_)) && !tls_) co_return Made(boost::system::in_place_error, tlsFailure_);
    auto attempt = std::make_shared<Attempt>(executor_);
    asio::steady_timer deadline(executor_, connectTimeout_);
    deadline.async_wait([attempt](error_code ec) {
        if (ec) return;
        attempt->timedOut = true;
        attempt->resolver.cancel();
        attempt->stream.close();
    });
    auto made = co_await steps(*attempt, offerHttp2);
    deadline.cancel();
    if (attempt->timedOut)
        co_return Made(boost::system::in_place_error, "connecting to " + place(route_.host, route_.port) +
                                                          ": timed out after " +
                                                          std::to_string(connectTimeout_.count()) + " ms");
    co_return made;
}

asio::awaitable<Made> Connector::steps(Attempt& attempt, bool offerHttp2) {
    const std::string& host = route_.proxy ? hostOf(*route_.proxy) : route_.host;
    const std::uint16_t port = route_.proxy ? portOf(*route_.proxy) : route_.port;
    const std::string what = route_.proxy ? "connecting to proxy " : "connecting to ";
    const SocketSetup setup{keepAliveSeconds_, keepAliveProbes_, unacknowledgedTimeout_};
    if (const error_code ec =
            co_await resolveAndConnect(attempt.stream.socket(), attempt.resolver, attempt.timedOut, host, port, setup))
        co_return Made(boost::system::in_place_error, what + place(host, port) + ": " + io::errorText(ec));
    if (route_.proxy) {
        auto opened =
            co_await std::visit([&](const auto& proxy) { return openThrough(attempt, proxy); }, *route_.proxy);
        if (!opened) co_return Made(boost::system::in_place_error, opened.error());
    }
    Protocol protocol = route_.priorKnowledge && offerHttp2 ? Protocol::http2 : Protocol::http1;
    if (route_.tls) {
        auto negotiated =
            co_await negotiateTls(attempt.stream, *tls_, route_.host, route_.port, offerHttp2, handshakeTimeout_);
        if (!negotiated) co_return Made(boost::system::in_place_error, negotiated.error());
        protocol = *negotiated;
    }
    co_return Connection{std::move(attempt.stream), protocol};
}

asio::awaitable<Connector::Opened> Connector::openThrough(Attempt& attempt, const HttpProxy& proxy) {
    if (proxy.tls) {
        // HTTP/1.1 alone: the proxy is spoken to in HTTP/1.1 (absolute form,
        // CONNECT), whatever it could offer.
        auto negotiated = co_await negotiateTls(attempt.stream, *tls_, proxy.host, proxy.port, false, handshakeTimeout_,
                                                TlsPeer::proxy);
        if (!negotiated) co_return Opened(boost::system::in_place_error, negotiated.error());
    }
    // Without a tunnel the connection is the proxy's, for requests in
    // absolute form.
    if (!proxy.tunnel) co_return Opened();
    co_return co_await openTunnel(attempt.stream, route_, proxy);
}

asio::awaitable<Connector::Opened> Connector::openThrough(Attempt& attempt, const SocksProxy& proxy) {
    co_return co_await openSocks(attempt.stream, attempt.resolver, route_, proxy);
}

}  // namespace transport
