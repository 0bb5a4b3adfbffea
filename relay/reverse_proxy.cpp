/*
 * Fixes one upstream at construction and relays requests to it. The constructor turns scheme and
 * host into a route and then an Upstream, and keeps a failure as text in unusableHost_, which
 * serve() answers with 502. serve() prepares the outgoing request, hands an upgrade to
 * relayUpgrade and the rest to relayExchange. That one leases a connection or stream for each
 * attempt and tries again for as long as the attempt asks for it.
 */
#include "relay/reverse_proxy.hpp"

#include "http/text.hpp"
#include "io/text.hpp"
#include "log/log.hpp"
#include "relay/h2_relay.hpp"
#include "relay/header_rules.hpp"
#include "relay/http1_relay.hpp"
#include "relay/reply.hpp"
#include "relay/upgrade.hpp"
#include "transport/upstream.hpp"

#include <boost/url/parse.hpp>

namespace relay {

namespace http = boost::beast::http;

namespace {

// The upstream the target URL's scheme and host name: where connections
// go, TLS or not. Fails when the scheme is neither http nor https (the
// fault named as the scheme's, not the host's) or the host names no
// reachable port.
boost::system::result<transport::Route, std::string> upstreamRoute(const std::string& scheme, const std::string& host) {
    if (scheme.empty()) return {boost::system::in_place_error, "target URL without a scheme"};
    if (scheme != "http" && scheme != "https")
        return {boost::system::in_place_error, "unsupported upstream scheme " + httpcore::quoted(scheme)};
    auto authority = boost::urls::parse_authority(host);
    // The raw text must pass isPlainHost and also parse as an authority, which rules out user info
    // and an empty host such as ":8080".
    if (!isPlainHost(host) || !authority || authority->has_userinfo() || authority->host_address().empty())
        return {boost::system::in_place_error, "invalid upstream host " + httpcore::quoted(host)};
    transport::Route route;
    // host_address() drops the brackets of an IPv6 literal: "[::1]:8080" gives ::1 here, and the
    // port is stored apart.
    route.host = authority->host_address();
    route.tls = scheme == "https";
    // A colon with nothing after it counts as no port: "host:" gets 443 under https and 80 under
    // http. A given port that portNumber rejects leaves `port` empty and fails below, as 0 does.
    const bool portGiven = authority->has_port() && !authority->port().empty();
    const std::optional<std::uint16_t> port =
        portGiven ? io::portNumber(authority->port()) : std::optional<std::uint16_t>(route.tls ? 443 : 80);
    if (!port || *port == 0)
        return {boost::system::in_place_error, "invalid port in upstream host " + httpcore::quoted(host)};
    route.port = *port;
    return route;
}

}  // namespace

ReverseProxy::ReverseProxy(boost::asio::any_io_executor executor, std::string scheme, std::string host,
                           Rewriter rewrite)
    : ReverseProxy(std::move(executor), std::move(scheme), std::move(host), std::move(rewrite),
                   transport::transportSettingsFromEnvironment()) {}

ReverseProxy::ReverseProxy(boost::asio::any_io_executor executor, std::string scheme, std::string host,
                           Rewriter rewrite, transport::TransportSettings settings)
    : rewrite_(std::move(rewrite)),
      unusableHost_(isPlainHost(host) ? std::string() : "invalid upstream host " + httpcore::quoted(host)),
      expectContinueWait_(settings.expectContinueTimeout) {
    // upstreamRoute tests the scheme before the host, so when both are wrong its scheme error
    // replaces the host error set above.
    auto route = upstreamRoute(scheme, host);
    if (!route) {
        unusableHost_ = route.error();
        return;
    }
    auto upstream = transport::Upstream::reach(std::move(executor), std::move(*route), settings,
                                               transport::H2Session::Limits{.maxHeadBytes = maxAnswerHeadBytes});
    if (!upstream) {
        unusableHost_ = upstream.error();
        return;
    }
    upstream_ = std::move(*upstream);
}

// Defined here, where transport::Upstream is a complete type: the header merely declares it, and
// unique_ptr needs the full type to delete it.
ReverseProxy::~ReverseProxy() = default;

boost::asio::awaitable<void> ReverseProxy::serve(server::Exchange& exchange) {
    auto prepared = prepareRequest(exchange.request(), exchange.remoteEndpoint().address().to_string(), rewrite_);
    // upstream_ is null whenever unusableHost_ is set, so this test has to come before the
    // dereferences below. When both conditions hold, the request's own error is the one answered.
    if (!prepared || !unusableHost_.empty()) {
        NotRelayed why = prepared ? NotRelayed{502, unusableHost_} : prepared.error();
        if (why.status == 502) logging::logLine("http: proxy error: " + why.description);
        co_await exchange.reply(server::responseHead(why.status), {});
        co_return;
    }
    if (!prepared->upgrade.empty())
        co_await relayUpgrade(exchange, *upstream_, prepared->request, prepared->upgrade);
    else
        co_await relayExchange(exchange, prepared->request);
}

// Each attempt goes over what the upstream lends it, an HTTP/1.1 connection
// or a place on an HTTP/2 one; a request the resend rule lets go again
// takes another.
boost::asio::awaitable<void> ReverseProxy::relayExchange(server::Exchange& exchange, const OutgoingRequest& request) {
    // The loop keeps no count of its own: it ends when a lease fails or an attempt returns false.
    // `resent` is false on the first pass and true on each later one.
    for (bool resent = false;; resent = true) {
        auto lease = co_await upstream_->lease(transport::Purpose::exchange);
        if (!lease) co_return co_await badGateway(exchange, request, lease.error());
        Attempt attempt{exchange, *upstream_, request, resent, expectContinueWait_};
        bool again = false;
        if (auto* connection = std::get_if<transport::ConnectionLease>(&*lease))
            again = co_await relayHttp1(attempt, std::move(*connection));
        else
            again = co_await relayHttp2(attempt, std::move(std::get<transport::StreamLease>(*lease)));
        if (!again) co_return;
    }
}

}  // namespace relay
