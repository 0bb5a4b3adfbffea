#include "relay/reverse_proxy.hpp"

#include "io/text.hpp"
#include "log/log.hpp"
#include "relay/h2_relay.hpp"
#include "relay/header_rules.hpp"
#include "relay/http1_relay.hpp"
#include "relay/reply.hpp"
#include "relay/upgrade.hpp"
#include "transport/connection_pool.hpp"
#include "transport/connector.hpp"
#include "transport/proxy_route.hpp"
#include "transport/session_pool.hpp"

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
        return {boost::system::in_place_error, "unsupported upstream scheme " + quoted(scheme)};
    auto authority = boost::urls::parse_authority(host);
    if (!isPlainHost(host) || !authority || authority->has_userinfo() || authority->host_address().empty())
        return {boost::system::in_place_error, "invalid upstream host " + quoted(host)};
    transport::Route route;
    route.host = authority->host_address();
    route.tls = scheme == "https";
    const bool portGiven = authority->has_port() && !authority->port().empty();
    const std::optional<std::uint16_t> port =
        portGiven ? io::portNumber(authority->port()) : std::optional<std::uint16_t>(route.tls ? 443 : 80);
    if (!port || *port == 0) return {boost::system::in_place_error, "invalid port in upstream host " + quoted(host)};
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
      unusableHost_(isPlainHost(host) ? std::string() : "invalid upstream host " + quoted(host)),
      expectContinueWait_(settings.expectContinueTimeout) {
    auto route = upstreamRoute(scheme, host);
    if (!route) {
        unusableHost_ = route.error();
        return;
    }
    // Whether a proxy stands before the upstream is decided here, once.
    auto proxy = transport::proxyForUpstream(settings.proxy, scheme, route->host, route->port);
    if (!proxy) {
        unusableHost_ = proxy.error();
        return;
    }
    if (*proxy) transport::routeThrough(*route, std::move(**proxy));
    // Upgraded connections pass through an HTTP proxy in a tunnel of their
    // own, as https ones do.
    if (const transport::HttpProxy* forwarding = route->forwardingProxy()) {
        transport::HttpProxy tunnelling = *forwarding;
        tunnelling.tunnel = true;
        transport::Route tunnelled = *route;
        tunnelled.proxy = std::move(tunnelling);
        upgradeConnector_ = std::make_unique<transport::Connector>(executor, std::move(tunnelled), settings);
    }
    route->priorKnowledge = !route->tls && !route->viaProxy() && settings.http2PriorKnowledge;
    connector_ = std::make_unique<transport::Connector>(std::move(executor), std::move(*route), settings);
    pool_ = std::make_unique<transport::ConnectionPool>(*connector_, settings);
    // HTTP/2 wherever the upstream may select it (TLS), falling back to the pool.
    const transport::Route& made = connector_->route();
    if (made.tls || made.priorKnowledge)
        sessions_ = std::make_unique<transport::SessionPool>(
            *connector_, *pool_, settings, transport::H2Session::Limits{.maxHeadBytes = maxAnswerHeadBytes});
}

ReverseProxy::~ReverseProxy() = default;

boost::asio::awaitable<void> ReverseProxy::serve(server::Exchange& exchange) {
    auto prepared = prepareRequest(exchange.request(), exchange.remoteEndpoint().address().to_string(), rewrite_);
    if (!prepared || !unusableHost_.empty()) {
        NotRelayed why = prepared ? NotRelayed{502, unusableHost_} : prepared.error();
        if (why.status == 502) logging::logLine("http: proxy error: " + why.description);
        co_await exchange.reply(server::responseHead(why.status), {});
        co_return;
    }
    if (prepared->upgrade.empty() && sessions_)
        co_await relayHttp2(exchange, *sessions_, *pool_, std::move(prepared->request),
                            connector_->route().tls ? "https" : "http", expectContinueWait_);
    else if (prepared->upgrade.empty())
        co_await relayHttp1(exchange, *pool_, std::move(prepared->request), expectContinueWait_);
    else
        co_await relayUpgrade(exchange, upgradeConnector_ ? *upgradeConnector_ : *connector_,
                              std::move(prepared->request), std::move(prepared->upgrade));
}

}  // namespace relay
