// A request head as the server reads it and the relay turns it toward the
// upstream: the server's own scan for the head's end and its limits,
// Beast's parser, the body framing check, the token check, and every header
// rule of the relay down to the head as it goes upstream.
//
// Input: the first byte sets how many bytes arrive per read (1 to 256); the
// rest is what the client sends.

#include "front/gate.hpp"
#include "front/rewrite.hpp"
#include "front/target_url.hpp"
#include "http/head_text.hpp"
#include "http/text.hpp"
#include "relay/header_rules.hpp"
#include "relay/reply.hpp"
#include "server/request_head.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include <iterator>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

namespace http = boost::beast::http;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "property broken: %s: %s\n", what, httpcore::quoted(detail).c_str());
    std::abort();
}

const front::TargetUrl& target() {
    static const front::TargetUrl url = *front::parseTargetUrl("https://user:pa%40ss@upstream.example:8443/v1/api");
    return url;
}

// The head as it goes up is one request head with the fields it was given:
// a CR, LF or NUL let through would let the client write a header (or a
// request) of its own choosing.
void checkWrittenHead(const relay::OutgoingRequest& out, std::optional<std::uint64_t> length) {
    auto request = relay::upstreamRequest(out, length, relay::RequestUse::exchange);
    request.body().data = nullptr;
    request.body().more = length != 0u;
    http::request_serializer<http::buffer_body> serializer(request);
    const std::string text = httpcore::takeHeadText(serializer);
    http::request_parser<http::empty_body> back;
    back.header_limit(static_cast<std::uint32_t>(text.size()));
    boost::beast::error_code ec;
    const std::size_t used = back.put(boost::asio::buffer(text), ec);
    if (ec || !back.is_header_done() || used != text.size()) fail("the head sent upstream reads otherwise", text);
    if (std::distance(back.get().begin(), back.get().end()) != std::distance(request.begin(), request.end()))
        fail("the head sent upstream has other fields", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = std::size_t{data[0]} + 1;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    // The head arrives piece by piece, as reads deliver it.
    server::HeadScanner scanner;
    std::size_t have = 0;
    server::HeadScanner::Verdict verdict = server::HeadScanner::Verdict::more;
    while (verdict == server::HeadScanner::Verdict::more && have < input.size()) {
        have = std::min(input.size(), have + step);
        verdict = scanner.scan(input.substr(0, have));
    }
    if (verdict == server::HeadScanner::Verdict::tooLarge) return 0;  // answered 431

    // What passed the scan never makes the parser's field container throw.
    server::RequestParser parser;
    parser.header_limit(server::maxHeaderBytes);
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    const std::size_t skipped = scanner.leadingEmptyBytes();  // dropped, as the server does
    parser.put(boost::asio::buffer(input.data() + skipped, have - skipped), ec);
    if (ec || !parser.is_header_done()) return 0;
    const server::RequestHead& head = parser.get().base();

    if (server::requestFraming(head) == server::RequestFraming::unsupportedCoding ||
        server::requestFraming(head) == server::RequestFraming::malformed)
        return 0;  // answered 501 or 400, and closed
    if (parser.chunked() && head.find(http::field::content_length) != head.end())
        fail("a body framed two ways reached the handler");
    static const front::TokenDigest token = front::digestOf("the token");
    front::tokenMatches(head, token);

    auto prepared = relay::prepareRequest(
        head, "127.0.0.1", [](relay::OutgoingRequest& request) { front::rewriteRequest(target(), request); });
    if (!prepared) return 0;
    const relay::OutgoingRequest& out = prepared->request;
    if (out.header.count(http::field::origin) != 0) fail("Origin kept");
    if (out.header.count(http::field::authorization) != 1) fail("Authorization not the target's alone");
    for (std::string_view gone : {"Connection", "Keep-Alive", "Proxy-Authorization", "Transfer-Encoding", "Trailer"}) {
        if (gone == "Connection" && !prepared->upgrade.empty()) continue;
        if (out.header.count(gone) != 0) fail("hop-by-hop header kept", gone);
    }
    std::optional<std::uint64_t> length;
    if (!parser.chunked()) length = parser.content_length().value_or(0);
    checkWrittenHead(out, length);
    return 0;
}
