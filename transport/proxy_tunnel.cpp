#include "transport/proxy_tunnel.hpp"

#include "io/error_text.hpp"
#include "io/no_throw.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/url.hpp>

namespace transport {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;
using Opened = boost::system::result<void, std::string>;

// The proxy's answer head may hold this much; its status is all that counts.
constexpr std::size_t maxAnswerHead = 64 * 1024;

// "host:port", an IPv6 address in brackets, as CONNECT and Host name it.
std::string authority(const Route& route) {
    boost::urls::url url;
    url.set_host_address(route.host);
    url.set_port_number(route.port);
    return std::string(url.encoded_authority());
}

std::string statusText(unsigned status) {
    const http::status known = http::int_to_status(status);
    if (known == http::status::unknown) return std::to_string(status);
    return std::to_string(status) + " " + std::string(http::obsolete_reason(known));
}

// Reads the answer head and not one byte more: what follows it is the
// tunnel's, for TLS or the upgraded connection to read. Each wait's bytes are
// peeked, and only those Beast's parser takes into the head are taken off
// the connection.
asio::awaitable<error_code> readAnswerHead(UpstreamStream& stream, http::response_parser<http::empty_body>& parser) {
    auto& socket = stream.socket();
    std::string received;  // taken off the connection, not yet taken by the parser
    for (;;) {
        auto [wec] = co_await socket.async_wait(asio::socket_base::wait_read, io::noThrow);
        if (wec) co_return wec;
        const std::size_t before = received.size();
        received.resize(maxAnswerHead);
        error_code ec;
        const std::size_t n = socket.receive(asio::buffer(received.data() + before, maxAnswerHead - before),
                                             asio::socket_base::message_peek, ec);
        received.resize(before + n);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec == asio::error::eof || (!ec && n == 0)) co_return http::error::end_of_stream;
        if (ec) co_return ec;
        error_code pec;
        const std::size_t used = parser.put(asio::buffer(received), pec);
        const bool done = !pec && parser.is_header_done();
        if (pec && pec != http::error::need_more) co_return pec;
        // Every byte peeked joins the head unless the head ended within them.
        const std::size_t take = done ? used - before : n;
        std::vector<char> sink(take);
        socket.receive(asio::buffer(sink), 0, ec);
        if (ec) co_return ec;
        if (done) co_return error_code{};
        received.erase(0, used);
        if (received.size() >= maxAnswerHead) co_return http::error::header_limit;
    }
}

// Over TLS to an https proxy the socket shows records, not bytes: the head
// is read through TLS a byte at a time, which takes nothing past it. After
// the first byte of a record the rest come from TLS's own buffer, with no
// further system call.
asio::awaitable<error_code> readAnswerHeadThroughTls(UpstreamStream& stream,
                                                     http::response_parser<http::empty_body>& parser) {
    std::string received;  // taken off the connection, not yet taken by the parser
    for (;;) {
        char byte = 0;
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), io::noThrow);
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return http::error::end_of_stream;
        if (ec) co_return ec;
        received.append(&byte, n);
        error_code pec;
        received.erase(0, parser.put(asio::buffer(received), pec));
        if (pec && pec != http::error::need_more) co_return pec;
        if (!pec && parser.is_header_done()) co_return error_code{};
        if (received.size() >= maxAnswerHead) co_return http::error::header_limit;
    }
}

}  // namespace

asio::awaitable<Opened> openTunnel(UpstreamStream& stream, const Route& route) {
    const std::string target = authority(route);
    http::request<http::empty_body> request(http::verb::connect, target, 11);
    request.set(http::field::host, target);
    if (!route.proxyAuthorization.empty()) request.set(http::field::proxy_authorization, route.proxyAuthorization);
    auto [wec, written] = co_await http::async_write(stream, request, io::noThrow);
    if (wec) co_return std::string("asking the proxy for a tunnel: " + io::errorText(wec));

    http::response_parser<http::empty_body> parser;
    parser.header_limit(maxAnswerHead);
    // An answer to CONNECT has no body to read: a 2xx one is followed by the
    // tunnel whatever its framing fields say (RFC 9110, 9.3.6), and any other
    // ends the connection.
    parser.skip(true);
    error_code ec;
    if (stream.secured())
        ec = co_await readAnswerHeadThroughTls(stream, parser);
    else
        ec = co_await readAnswerHead(stream, parser);
    if (ec) {
        if (ec == http::error::end_of_stream)
            co_return std::string("proxy closed the connection instead of answering CONNECT");
        if (ec == http::error::header_limit)
            co_return std::string("proxy's answer to CONNECT too large: over " + std::to_string(maxAnswerHead) +
                                  " bytes");
        co_return std::string("reading the proxy's answer to CONNECT: " + io::errorText(ec));
    }
    const unsigned status = parser.get().result_int();
    if (status / 100 != 2) co_return std::string("proxy refused the tunnel: " + statusText(status));
    co_return Opened();
}

}  // namespace transport
