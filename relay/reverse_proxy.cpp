#include "relay/reverse_proxy.hpp"

#include "log/log.hpp"
#include "relay/header_rules.hpp"
#include "relay/http1_relay.hpp"
#include "relay/reply.hpp"
#include "relay/transfer_relay.hpp"
#include "relay/upgrade.hpp"
#include "transport/connection_pool.hpp"
#include "transport/connector.hpp"
#include "transport/upstream.hpp"

#include <boost/url/parse.hpp>

namespace relay {

namespace http = boost::beast::http;

namespace {

// New connections to an upstream that no proxy stands before; null
// otherwise.
std::unique_ptr<transport::Connector> directConnector(const boost::asio::any_io_executor& executor,
                                                      const std::string& scheme, const std::string& host,
                                                      const transport::TransportSettings& settings) {
    if ((scheme != "http" && scheme != "https") || !isPlainHost(host)) return nullptr;
    auto authority = boost::urls::parse_authority(host);
    if (!authority || authority->has_userinfo()) return nullptr;
    const std::string name = authority->host_address();
    if (name.empty() || !transport::surelyDirect(settings.proxy, scheme, name)) return nullptr;
    const bool portGiven = authority->has_port() && !authority->port().empty();
    const std::uint16_t port = portGiven ? authority->port_number() : (scheme == "https" ? 443 : 80);
    if (port == 0) return nullptr;  // left to curl, which says why it fails
    transport::Route route;
    route.host = name;
    route.port = port;
    route.tls = scheme == "https";
    return std::make_unique<transport::Connector>(executor, std::move(route), settings);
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
      directConnector_(directConnector(executor, scheme, host, settings)),
      directPool_(directConnector_ && scheme == "http" ? std::make_unique<transport::ConnectionPool>(*directConnector_, settings)
                                   : nullptr),
      expectContinueWait_(settings.expectContinueTimeout),
      upstream_(std::make_unique<transport::Upstream>(std::move(executor), scheme + "://" + host,
                                                      std::move(settings))) {}

ReverseProxy::~ReverseProxy() = default;

boost::asio::awaitable<void> ReverseProxy::serve(server::Exchange& exchange) {
    auto prepared = prepareRequest(exchange.request(), exchange.remoteEndpoint().address().to_string(), rewrite_);
    if (!prepared || !unusableHost_.empty()) {
        NotRelayed why = prepared ? NotRelayed{502, unusableHost_} : prepared.error();
        if (why.status == 502) logging::logLine("http: proxy error: " + why.description);
        co_await exchange.reply(server::responseHead(why.status), {});
        co_return;
    }
    if (prepared->upgrade.empty() && directPool_)
        co_await relayHttp1(exchange, *directPool_, std::move(prepared->request), expectContinueWait_);
    else if (prepared->upgrade.empty())
        co_await relayTransfer(exchange, *upstream_, std::move(prepared->request));
    else if (directConnector_)
        co_await relayUpgrade(exchange, *directConnector_, std::move(prepared->request),
                              std::move(prepared->upgrade));
    else
        co_await badGateway(exchange, prepared->request, "upgrades through a proxy are not supported yet");
}

}  // namespace relay
