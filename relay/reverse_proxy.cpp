#include "relay/reverse_proxy.hpp"

#include "io/text.hpp"
#include "log/log.hpp"
#include "relay/header_rules.hpp"
#include "relay/h2_relay.hpp"
#include "relay/http1_relay.hpp"
#include "relay/reply.hpp"
#include "relay/transfer_relay.hpp"
#include "relay/upgrade.hpp"
#include "transport/connection_pool.hpp"
#include "transport/connector.hpp"
#include "transport/proxy_route.hpp"
#include "transport/session_pool.hpp"
#include "transport/upstream.hpp"

#include <boost/url/parse.hpp>

namespace relay {

namespace http = boost::beast::http;

namespace {

// The upstream the target URL's scheme and host name, when they name one
// plainly; nullopt leaves curl to say why it cannot be reached.
std::optional<transport::Route> upstreamRoute(const std::string& scheme, const std::string& host) {
    if ((scheme != "http" && scheme != "https") || !isPlainHost(host)) return std::nullopt;
    auto authority = boost::urls::parse_authority(host);
    if (!authority || authority->has_userinfo()) return std::nullopt;
    transport::Route route;
    route.host = authority->host_address();
    route.tls = scheme == "https";
    const bool portGiven = authority->has_port() && !authority->port().empty();
    const std::optional<std::uint16_t> port = portGiven ? io::portNumber(authority->port())
                                                        : std::optional<std::uint16_t>(route.tls ? 443 : 80);
    if (route.host.empty() || !port) return std::nullopt;  // left to curl, which says why it fails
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
    // Whether a proxy stands before the upstream is decided here, once, for
    // both clients: curl is handed the proxy only when one applies.
    std::optional<transport::Route> route = upstreamRoute(scheme, host);
    bool own = false;
    if (route && unusableHost_.empty()) {
        auto proxy = transport::proxyForUpstream(settings.proxy, scheme, route->host);
        if (!proxy) {
            unusableHost_ = proxy.error();
        } else if (!*proxy) {
            settings.proxy.httpProxy.clear();
            settings.proxy.httpsProxy.clear();
            own = true;
        } else {
            settings.proxy.noProxy.clear();
            transport::routeThrough(*route, **proxy);
            own = true;
        }
    }
    if (own) {
        // Upgraded connections pass through an HTTP proxy in a tunnel of
        // their own, as https ones do.
        if (route->absoluteForm()) {
            transport::Route tunnelled = *route;
            tunnelled.tunnel = true;
            upgradeConnector_ = std::make_unique<transport::Connector>(executor, std::move(tunnelled), settings);
        }
        route->priorKnowledge = !route->tls && !route->viaProxy() && settings.http2PriorKnowledge;
        directConnector_ = std::make_unique<transport::Connector>(executor, std::move(*route), settings);
        directPool_ = std::make_unique<transport::ConnectionPool>(*directConnector_, settings);
        // HTTP/2 wherever the upstream may select it (TLS), falling back to the pool.
        const transport::Route& made = directConnector_->route();
        if (made.tls || made.priorKnowledge)
            directSessions_ = std::make_unique<transport::SessionPool>(*directConnector_, *directPool_, settings);
    }
    upstream_ = std::make_unique<transport::Upstream>(std::move(executor), scheme + "://" + host, std::move(settings));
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
    if (prepared->upgrade.empty() && directSessions_)
        co_await relayHttp2(exchange, *directSessions_, *directPool_, std::move(prepared->request),
                            directConnector_->route().tls ? "https" : "http", expectContinueWait_);
    else if (prepared->upgrade.empty() && directPool_)
        co_await relayHttp1(exchange, *directPool_, std::move(prepared->request), expectContinueWait_);
    else if (prepared->upgrade.empty())
        co_await relayTransfer(exchange, *upstream_, std::move(prepared->request));
    else if (directConnector_)
        co_await relayUpgrade(exchange, upgradeConnector_ ? *upgradeConnector_ : *directConnector_,
                              std::move(prepared->request), std::move(prepared->upgrade));
    else
        co_await badGateway(exchange, prepared->request, "upgrades through a proxy are not supported yet");
}

}  // namespace relay
