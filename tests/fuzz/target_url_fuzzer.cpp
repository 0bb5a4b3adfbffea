// The target URL from the command line and what is built from it: the
// request sent upstream (rewriteRequest, then its request target) and the
// Authorization value.
//
// Input: the URL text, a NUL byte, then the request target of an incoming
// request (the whole input is the URL when there is no NUL). The incoming
// head goes through Beast's parser first, as in the server, so only targets
// the server would accept are rewritten.

#include "front/rewrite.hpp"
#include "front/target_url.hpp"
#include "http/text.hpp"
#include "relay/header_rules.hpp"
#include "relay/outgoing.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace http = boost::beast::http;

// Ends the run with a crash report; `detail` (the value that broke the
// property) is printed escaped.
[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "property broken: %s: %s\n", what, httpcore::quoted(detail).c_str());
    std::abort();
}

std::optional<http::request_header<>> parseIncoming(std::string_view target) {
    std::string head = "GET ";
    head.append(target);
    head +=
        " HTTP/1.1\r\nHost: 127.0.0.1:34567\r\nOrigin: https://app.example\r\n"
        "Authorization: Basic Y2xpZW50OnNlY3JldA==\r\n\r\n";
    http::request_parser<http::empty_body> parser;
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    if (ec || !parser.is_header_done()) return std::nullopt;
    return parser.get().base();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What the escaped path of a request target spells; nullopt when an
// escape is malformed.
std::optional<std::string> decodePath(std::string_view escaped) {
    std::string out;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            out += escaped[i];
            continue;
        }
        if (i + 2 >= escaped.size() || hexValue(escaped[i + 1]) < 0 || hexValue(escaped[i + 2]) < 0)
            return std::nullopt;
        out += static_cast<char>(hexValue(escaped[i + 1]) * 16 + hexValue(escaped[i + 2]));
        i += 2;
    }
    return out;
}

// The path part of the request target goes on the request line and into
// curl's URL: visible ASCII only, no "?" or "#" that would end it early,
// and it must spell the path it was made from.
void checkRequestTarget(const relay::OutgoingRequest& request, const std::string& target) {
    if (target.empty()) fail("empty request target", target);
    std::string_view path = std::string_view(target).substr(0, target.find('?'));
    for (unsigned char c : path)
        if (c <= ' ' || c >= 0x7f || c == '#') fail("request target path with a byte that ends or splits it", target);
    if (path == "*" && request.path == "*") return;
    if (!relay::isPlainHost(request.host)) return;  // refused before anything is sent
    if (path.front() != '/') fail("request target path without a leading slash", target);
    auto decoded = decodePath(path);
    if (!decoded) fail("malformed escape in the request target path", target);
    if (*decoded != (request.path.empty() ? "/" : request.path))
        fail("request target path spells another path", target);
}

void checkAuthorization(const std::string& value) {
    if (!value.starts_with("Basic ")) fail("Authorization without the Basic scheme", value);
    for (unsigned char c : std::string_view(value).substr(6))
        if (!std::isalnum(c) && c != '+' && c != '/' && c != '=') fail("Authorization outside Base64", value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view urlText = input.substr(0, nul);
    const std::string_view incomingTarget = nul == std::string_view::npos ? "/" : input.substr(nul + 1);

    auto target = front::parseTargetUrl(urlText);
    if (!target) return 0;
    const std::string authorization = front::basicAuthorization(*target);
    checkAuthorization(authorization);

    auto incoming = parseIncoming(incomingTarget);
    if (!incoming) return 0;
    relay::OutgoingRequest request = relay::copyRequest(*incoming);
    front::rewriteRequest(*target, request);
    if (request.header.count(http::field::origin) != 0) fail("Origin kept");
    if (request.header.count(http::field::authorization) != 1 ||
        request.header[http::field::authorization] != authorization)
        fail("Authorization not the target's alone");
    checkRequestTarget(request, relay::requestTarget(request));
    return 0;
}
