#include "front/gate.hpp"

#include "front/rewrite.hpp"
#include "procid/check.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace front {

namespace http = boost::beast::http;
using boost::asio::awaitable;
using boost::asio::ip::tcp;

std::unique_ptr<relay::ReverseProxy> makeRelay(boost::asio::any_io_executor executor, const TargetUrl& target) {
    return std::make_unique<relay::ReverseProxy>(
        std::move(executor), target.scheme, target.host,
        [target](relay::OutgoingRequest& request) { rewriteRequest(target, request); });
}

bool tokenMatches(const server::RequestHead& request, std::string_view token) {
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

awaitable<void> refuse(server::Exchange& exchange, std::string_view message) {
    auto head = server::responseHead(http::status::forbidden);
    head.set(http::field::content_type, "text/plain; charset=utf-8");
    head.set("X-Content-Type-Options", "nosniff");
    co_await exchange.reply(std::move(head), std::string(message) + "\n");
}

server::ConnectionHandlers makeHandleRequest(std::string token, relay::ReverseProxy& relay) {
    auto shared = std::make_shared<const std::string>(std::move(token));
    return [shared, &relay](const tcp::endpoint& remote, const tcp::endpoint& local) -> server::RequestHandler {
        // What the process check learns of the connection's owner serves
        // every request on it, and goes with the connection.
        auto check = std::make_shared<procid::ClientCheck>(remote, local);
        return [shared, &relay, check](server::Exchange& exchange) -> awaitable<void> {
            if (!tokenMatches(exchange.request(), *shared)) {
                co_await refuse(exchange, "Forbidden");
                co_return;
            }
            const bool admitted = co_await check->admits();
            if (!admitted) {
                co_await refuse(exchange, "Forbidden Process");
                co_return;
            }
            co_await relay.serve(exchange);
        };
    };
}

}  // namespace front
