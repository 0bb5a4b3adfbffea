#include "front/gate.hpp"

#include "front/rewrite.hpp"
#include "procid/check.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace front {

namespace http = net::http;

std::unique_ptr<net::ReverseProxy> makeRelay(net::asio::any_io_executor executor,
                                             const TargetUrl& target) {
    return std::make_unique<net::ReverseProxy>(
        std::move(executor),
        [target](net::OutgoingRequest& request) { rewriteRequest(target, request); });
}

bool tokenMatches(const net::RequestHead& request, std::string_view token) {
    std::string_view presented;
    if (auto it = request.find("X-Asset-Tag"); it != request.end()) presented = it->value();
    // Comparing digests keeps the time independent of the first differing
    // byte and of the token's length.
    unsigned char a[SHA256_DIGEST_LENGTH];
    unsigned char b[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(presented.data()), presented.size(), a);
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), b);
    return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

net::asio::awaitable<void> refuse(net::Exchange& exchange, std::string_view message) {
    net::ResponseHead head;
    head.result(http::status::forbidden);
    head.set(http::field::content_type, "text/plain; charset=utf-8");
    head.set("X-Content-Type-Options", "nosniff");
    co_await exchange.reply(std::move(head), std::string(message) + "\n");
}

net::Handler makeHandleRequest(std::string token, net::ReverseProxy& relay) {
    return [token = std::move(token), &relay](net::Exchange& exchange) -> net::asio::awaitable<void> {
        if (!tokenMatches(exchange.request(), token)) {
            co_await refuse(exchange, "Forbidden");
            co_return;
        }
        if (!co_await procid::checkClientProcess(exchange.remoteEndpoint(),
                                                 exchange.localEndpoint())) {
            co_await refuse(exchange, "Forbidden Process");
            co_return;
        }
        co_await relay.serve(exchange);
    };
}

}  // namespace front
