#include "relay/reverse_proxy.hpp"

#include "log/log.hpp"
#include "relay/header_rules.hpp"
#include "relay/transfer_relay.hpp"
#include "relay/upgrade.hpp"
#include "transport/upstream.hpp"

namespace relay {

namespace http = boost::beast::http;

ReverseProxy::ReverseProxy(boost::asio::any_io_executor executor, std::string scheme, std::string host,
                           Rewriter rewrite)
    : ReverseProxy(std::move(executor), std::move(scheme), std::move(host), std::move(rewrite),
                   transport::transportSettingsFromEnvironment()) {}

ReverseProxy::ReverseProxy(boost::asio::any_io_executor executor, std::string scheme, std::string host,
                           Rewriter rewrite, transport::TransportSettings settings)
    : rewrite_(std::move(rewrite)),
      unusableHost_(isPlainHost(host) ? std::string() : "invalid upstream host " + quoted(host)),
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
    if (prepared->upgrade.empty())
        co_await relayTransfer(exchange, *upstream_, std::move(prepared->request));
    else
        co_await relayUpgrade(exchange, *upstream_, std::move(prepared->request), std::move(prepared->upgrade));
}

}  // namespace relay
