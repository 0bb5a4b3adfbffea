// A request head as the server reads it and the relay turns it toward the
// upstream: the server's own scan for the head's end and its limits,
// Beast's parser, the body framing check, the token check, and every header
// rule of the relay down to the lines handed to curl.
//
// Input: the first byte sets how many bytes arrive per read (1 to 256); the
// rest is what the client sends.

#include "front/gate.hpp"
#include "front/rewrite.hpp"
#include "front/target_url.hpp"
#include "relay/header_rules.hpp"
#include "server/request_head.hpp"

#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

namespace http = boost::beast::http;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "property broken: %s: %s\n", what, relay::quoted(detail).c_str());
    std::abort();
}

const front::TargetUrl& target() {
    static const front::TargetUrl url = *front::parseTargetUrl("https://user:pa%40ss@upstream.example:8443/v1/api");
    return url;
}

// A line handed to curl is one header line: a CR, LF or NUL in it would
// let the client write a header (or a request) of its own choosing.
void checkCurlLines(const std::vector<std::string>& lines) {
    for (const auto& line : lines)
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) fail("curl line with a line break", line);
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
    front::tokenMatches(head, "the token");

    auto prepared = relay::prepareRequest(head, "127.0.0.1", [](relay::OutgoingRequest& request) {
        front::rewriteRequest(target(), request);
    });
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
    checkCurlLines(relay::curlHeaderLines(out, length));
    return 0;
}
