#pragma once
// The one upstream and every connection to it: the route (directly or
// through a proxy), the connector, the HTTP/1.1 connections kept idle and
// the HTTP/2 connections shared. A request leases what it goes over (an
// HTTP/1.1 connection, a place for a stream on an HTTP/2 connection, or an
// upgrade's connection of its own) and gives it back through release,
// which alone decides whether the connection carries another exchange.
// Every policy about connections lives here: which protocol a request goes
// over, when a connection is opened (through open, the only caller of the
// connectors), the idle bound over both protocols, the counts, and when a
// request that got no answer goes again.
//
// Connections from before the machine slept, or before its addresses
// changed, may have lost their path without a word: idle HTTP/1.1 ones are
// closed, and HTTP/2 ones answer a PING before they take another stream.
//
// Connections in use are not limited: a request never waits for another
// to end, except for room on an HTTP/2 connection the upstream bounds.
//
// Runs on the event loop's thread.

#include "io/network_watch.hpp"
#include "transport/connection_pool.hpp"
#include "transport/connector.hpp"
#include "transport/h2_session.hpp"
#include "transport/resend.hpp"
#include "transport/session_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace transport {

// An HTTP/1.1 connection lent for one exchange, or for one upgrade (which
// never goes back: it ends with its tunnel).
struct ConnectionLease {
    UpstreamStream stream;
    bool reused = false;  // it was idle: the upstream may close it just as it is taken
    bool upgrade = false;
};

// A place for one stream on a shared HTTP/2 connection; the stream once the
// request opens it there.
struct StreamLease {
    std::shared_ptr<H2Session> session;
    std::shared_ptr<H2Stream> stream;
};

using Lease = std::variant<ConnectionLease, StreamLease>;

// What a connection is wanted for: an exchange goes over HTTP/2 where the
// upstream speaks it; an upgrade needs HTTP/1.1 on a connection of its own.
enum class Purpose { exchange, upgrade };

// How an exchange on a leased HTTP/1.1 connection ended: what decides
// whether the connection may carry another.
struct Ending {
    bool used = true;              // the request went (false: given back untouched)
    bool answerComplete = false;   // the answer was read to its last byte
    bool keepAlive = false;        // the answer leaves the connection open
    bool http11 = false;           // the answer was HTTP/1.1
    bool headRequest = false;      // a HEAD's answer, after which a body could still come
    bool requestComplete = false;  // the whole request, body included, went up
    bool unreadBytes = false;      // bytes past the answer came with it
    bool cut = false;              // the relay cut the connection (a failure, the client gone)
};

// Why a connection may not carry another exchange after `ending`; "" when
// it may.
std::string_view whyNotReused(const Ending& ending);

// The connections to the upstream: opened so far, lent out now (HTTP/1.1
// and upgrade connections, and HTTP/2 connections with a stream open), and
// idle.
struct Counts {
    std::uint64_t opened = 0;
    std::size_t inUse = 0;
    std::size_t idle = 0;
};

class Upstream {
public:
    // The upstream `direct` names, reached through the proxy the settings'
    // proxy variables give for it, if any. Fails when that proxy is unusable.
    static boost::system::result<std::unique_ptr<Upstream>, std::string> reach(boost::asio::any_io_executor executor,
                                                                               Route direct,
                                                                               const TransportSettings& settings,
                                                                               H2Session::Limits limits = {});
    ~Upstream();
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;

    const Route& route() const { return connector_.route(); }
    // The scheme HTTP/2 requests name (:scheme).
    std::string_view scheme() const { return route().tls ? "https" : "http"; }

    // What one request goes over: for an exchange, a stream's place on an
    // HTTP/2 connection when the upstream speaks HTTP/2, else an idle
    // HTTP/1.1 connection, else a new one; for an upgrade, a new HTTP/1.1
    // connection (through an HTTP proxy, a tunnel of its own).
    boost::asio::awaitable<boost::system::result<Lease, std::string>> lease(Purpose purpose);

    // Gives a connection back after its exchange: kept for the next when it
    // may carry one (whyNotReused) and there is room among the idle ones,
    // else closed. Returns why it was not kept ("" when it was).
    std::string_view release(ConnectionLease lease, const Ending& ending);
    // Ends a stream's lease: a stream still open is reset; its connection
    // stays shared.
    void release(StreamLease lease);

    // Whether a request that got no answer goes again (the resend rule); a
    // request that does is logged, with why.
    bool resend(const ResendCase& c) const;

    Counts counts() const;

private:
    Upstream(boost::asio::any_io_executor executor, Route route, std::optional<Route> upgradeRoute,
             const TransportSettings& settings, H2Session::Limits limits);

    boost::asio::awaitable<boost::system::result<Connection, std::string>> open(Connector& connector, bool offerHttp2);
    void keepIdleWithinBound();
    void noticeSleep();
    void distrustEarlier(std::string_view why);
    std::size_t idleCount() const;

    Connector connector_;
    std::optional<Connector> upgradeConnector_;  // when upgrades take another route
    ConnectionPool http1_;
    std::optional<SessionPool> sessions_;  // where the upstream may speak HTTP/2
    std::size_t maxIdle_;
    // Connections from before the machine slept or its addresses changed
    // are not reused as they are.
    std::chrono::milliseconds asleep_;
    io::AddressWatch addresses_;
    std::uint64_t opened_ = 0;
    std::size_t lent_ = 0;  // HTTP/1.1 and upgrade connections out
};

}  // namespace transport
