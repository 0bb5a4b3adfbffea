#include "front/gate.hpp"

#include "front/rewrite.hpp"
#include "procid/check.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace front {

namespace http = boost::beast::http;
using boost::asio::awaitable;
using boost::asio::ip::tcp;

std::unique_ptr<relay::ReverseProxy> makeRelay(boost::asio::any_io_executor executor, const TargetUrl& target) {
    return std::make_unique<relay::ReverseProxy>(
        std::move(executor), target.scheme, target.host,
        [target](relay::OutgoingRequest& request) { rewriteRequest(target, request); });
}

namespace {

// SHA-256 fetched once: the one-shot SHA256() looks the algorithm up by name
// on every call, which costs more than the hash of a short token.
const EVP_MD* sha256() {
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

}  // namespace

TokenDigest digestOf(std::string_view text) {
    TokenDigest digest{};
    const EVP_MD* md = sha256();
    if (!md || EVP_Digest(text.data(), text.size(), digest.bytes.data(), nullptr, md, nullptr) != 1)
        digest.valid = false;
    return digest;
}

bool tokenMatches(const server::RequestHead& request, const TokenDigest& token) {
    std::string_view presented;
    if (auto it = request.find("X-Asset-Tag"); it != request.end()) presented = it->value();
    // Comparing digests keeps the time independent of the first differing
    // byte and of the token's length. A failed hash admits nothing.
    const TokenDigest digest = digestOf(presented);
    return digest.valid && token.valid &&
           CRYPTO_memcmp(digest.bytes.data(), token.bytes.data(), digest.bytes.size()) == 0;
}

awaitable<void> refuse(server::Exchange& exchange, std::string_view message) {
    auto head = server::responseHead(http::status::forbidden);
    head.set(http::field::content_type, "text/plain; charset=utf-8");
    head.set("X-Content-Type-Options", "nosniff");
    co_await exchange.reply(std::move(head), std::string(message) + "\n");
}

server::ConnectionHandlers makeConnectionHandlers(std::string token, relay::ReverseProxy& relay) {
    // The token's digest is all a request is compared with.
    auto shared = std::make_shared<const TokenDigest>(digestOf(token));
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
