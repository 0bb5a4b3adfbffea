/*
 * Lends connections to one upstream and takes them back. reach settles the route, and the
 * constructor builds connectors and pools from it. lease then picks an HTTP/2 session, an idle
 * HTTP/1.1 connection or a new one, and release closes an HTTP/1.1 connection or returns it to its
 * pool, where keepIdleWithinBound trims both protocols together. New connections pass through
 * open, which counts them in opened_, while lent_ rises in lease and falls in release. A sleep
 * noticed in lease, or a change of addresses, leads to distrustEarlier.
 */
#include "transport/upstream.hpp"

#include "log/log.hpp"
#include "transport/proxy_route.hpp"

namespace transport {

namespace asio = boost::asio;

// One condition a line, each with its reason: the first that holds keeps
// the connection from the next exchange.
std::string_view whyNotReused(const Ending& e) {
    // Must come first: a connection given back untouched has answerComplete still false, and the
    // checks below would refuse it.
    if (!e.used) return "";
    if (e.cut) return "the relay cut it";
    if (!e.answerComplete) return "the answer did not end";
    if (!e.http11) return "the answer was not HTTP/1.1";
    if (!e.keepAlive) return "the answer closes it";
    if (e.headRequest) return "a body may follow a HEAD answer";
    if (!e.requestComplete) return "the request body did not all go up";
    if (e.unreadBytes) return "bytes came past the answer";
    return "";
}

asio::awaitable<boost::system::result<Lease, std::string>> Upstream::lease(Purpose purpose) {
    noticeSleep();
    if (purpose == Purpose::upgrade) {
        auto made = co_await open(upgradeConnector_ ? *upgradeConnector_ : connector_, false);
        if (!made) co_return made.error();
        // Raised only once the connection exists, so a failed open leaves nothing for release to
        // undo.
        ++lent_;
        co_return ConnectionLease{std::move(made->stream), false, true};
    }
    if (sessions_) {
        auto session = co_await sessions_->take();
        if (!session) co_return session.error();
        // An empty session is not a failure: the exchange goes on to HTTP/1.1 below.
        if (*session) co_return StreamLease{std::move(*session), nullptr};
    }
    if (auto idle = co_await http1_.take()) {
        ++lent_;
        co_return ConnectionLease{std::move(*idle), true, false};
    }
    auto made = co_await open(connector_, false);
    if (!made) co_return made.error();
    ++lent_;
    co_return ConnectionLease{std::move(made->stream), false, false};
}

// Call it exactly once for each ConnectionLease: lent_ is unsigned and would wrap below zero. The
// reasons returned are string literals, so they outlive the lease.
std::string_view Upstream::release(ConnectionLease lease, const Ending& ending) {
    --lent_;
    std::string_view why = lease.upgrade ? "an upgrade's connection ends with it" : whyNotReused(ending);
    if (why.empty() && maxIdle_ == 0) why = "no connection is kept idle";
    if (why.empty() && !lease.stream.is_open()) why = "it is closed";
    if (!why.empty()) {
        lease.stream.close();
        return why;
    }
    // Given back before trimming, so it counts towards the bound: with maxIdle_ 2 and two already
    // idle, the count reaches 3 and the oldest goes.
    http1_.giveBack(std::move(lease.stream));
    keepIdleWithinBound();
    return why;
}

void Upstream::release(StreamLease lease) {
    // The stream is null when the request never opened one.
    if (lease.stream) lease.stream->cancel();
}

bool Upstream::resend(const ResendCase& c) const {
    if (!mayResend(c)) return false;
    logging::logLine(resendLine(c.method, c.what));
    return true;
}

Counts Upstream::counts() const {
    return {.opened = opened_, .inUse = lent_ + (sessions_ ? sessions_->busyCount() : 0), .idle = idleCount()};
}

// Every new connection, whatever it is for.
asio::awaitable<boost::system::result<Connection, std::string>> Upstream::open(Connector& connector, bool offerHttp2) {
    auto made = co_await connector.connect(offerHttp2);
    if (made) ++opened_;
    co_return made;
}

// The idle time of a connection is counted by a clock that stops while the
// machine sleeps: after a resume, a connection idle since before would pass
// for a fresh one.
void Upstream::noticeSleep() {
    const auto asleep = io::timeAsleep();
    // A shorter gap leaves asleep_ as it was, so short sleeps add up: from 0, totals of 400 and
    // 800 ms pass, and 1200 ms triggers.
    if (asleep - asleep_ < std::chrono::seconds(1)) return;
    asleep_ = asleep;
    distrustEarlier("the machine slept");
}

void Upstream::distrustEarlier(std::string_view why) {
    // Counted before dropAll empties the pool. HTTP/1.1 connections lent out are left out, since
    // nothing here touches them.
    if (idleCount() + (sessions_ ? sessions_->busyCount() : 0) > 0)
        logging::logLine("http: upstream connections from before are checked or closed: " + std::string(why));
    http1_.dropAll();
    if (sessions_) sessions_->distrustAll();
}

std::size_t Upstream::idleCount() const { return http1_.idleCount() + (sessions_ ? sessions_->idleCount() : 0); }

// At most maxIdle idle connections, of both protocols together: the one
// idle longest goes first.
void Upstream::keepIdleWithinBound() {
    while (idleCount() > maxIdle_) {
        const auto http1 = http1_.oldestIdleSince();
        const auto http2 = sessions_ ? sessions_->oldestIdleSince() : std::nullopt;
        // A tie drops the HTTP/1.1 one. The else branch may use sessions_ unchecked: something is
        // idle here, and if it is not HTTP/1.1 it is HTTP/2.
        if (http1 && (!http2 || *http1 <= *http2))
            http1_.dropOldest();
        else
            sessions_->closeOldestIdle();
    }
}

boost::system::result<std::unique_ptr<Upstream>, std::string> Upstream::reach(asio::any_io_executor executor,
                                                                              Route direct,
                                                                              const TransportSettings& settings,
                                                                              H2Session::Limits limits) {
    // Whether a proxy stands before the upstream is decided here, once.
    auto proxy = proxyForUpstream(settings.proxy, direct.tls ? "https" : "http", direct.host, direct.port);
    if (!proxy) return proxy.error();
    Route route = std::move(direct);
    if (*proxy) routeThrough(route, std::move(**proxy));
    // Upgraded connections pass through an HTTP proxy in a tunnel of their
    // own, as https ones do.
    std::optional<Route> upgradeRoute;
    // The pointer leads into route, so the proxy is copied before it is changed; route itself
    // keeps forwarding for ordinary exchanges.
    if (const HttpProxy* forwarding = route.forwardingProxy()) {
        HttpProxy tunnelling = *forwarding;
        tunnelling.tunnel = true;
        upgradeRoute = route;
        upgradeRoute->proxy = std::move(tunnelling);
    }
    // Over TLS the handshake selects the protocol, so the setting counts only for a direct plain
    // connection.
    route.priorKnowledge = !route.tls && !route.viaProxy() && settings.http2PriorKnowledge;
    return std::unique_ptr<Upstream>(
        new Upstream(std::move(executor), std::move(route), std::move(upgradeRoute), settings, limits));
}

// The address watch and the hooks capture this, so the object must stay where it was built;
// copying is deleted.
Upstream::Upstream(asio::any_io_executor executor, Route route, std::optional<Route> upgradeRoute,
                   const TransportSettings& settings, H2Session::Limits limits)
    : connector_(executor, std::move(route), settings),
      http1_(executor, settings),
      maxIdle_(settings.maxIdle > 0 ? static_cast<std::size_t>(settings.maxIdle) : 0),
      asleep_(io::timeAsleep()),
      addresses_(executor, [this] { distrustEarlier("the machine's addresses changed"); }) {
    if (upgradeRoute) upgradeConnector_.emplace(executor, std::move(*upgradeRoute), settings);
    // HTTP/2 wherever the upstream may select it (TLS), or is known to
    // speak it; HTTP/1.1 otherwise.
    if (!connector_.route().tls && !connector_.route().priorKnowledge) return;
    // Replaces whatever liveness the caller put in limits.
    limits.liveness = settings.http2Liveness;
    sessions_.emplace(executor, settings, limits,
                      SessionPool::Hooks{
                          .open = [this] { return open(connector_, true); },
                          .http1 =
                              [this](UpstreamStream stream) {
                                  // This connection was never leased, so lent_ stays unchanged
                                  // until lease takes it from the pool.
                                  http1_.giveBack(std::move(stream));
                                  keepIdleWithinBound();
                              },
                          .idle = [this] { keepIdleWithinBound(); },
                      });
}

Upstream::~Upstream() = default;

}  // namespace transport
