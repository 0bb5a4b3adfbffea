#include "transport/proxy_tunnel.hpp"

#include "http/limits.hpp"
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
using HeadRead = boost::system::result<std::size_t>;  // the bytes an answer head held

// The proxy's answer heads together may hold this much; a status is all
// that counts in them.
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

// Reads an answer head of at most `limit` bytes, and not one byte more: what
// follows it is the next head's, or the tunnel's, for TLS or the upgraded
// connection to read. Each wait's bytes are peeked, and only those Beast's
// parser takes into the head are taken off the connection. Gives the bytes
// the head held.
asio::awaitable<HeadRead> readAnswerHead(UpstreamStream& stream, http::response_parser<http::empty_body>& parser,
                                         std::size_t limit) {
    auto& socket = stream.socket();
    std::string received;  // taken off the connection, not yet taken by the parser
    std::size_t taken = 0;
    for (;;) {
        auto [wec] = co_await socket.async_wait(asio::socket_base::wait_read, io::noThrow);
        if (wec) co_return wec;
        const std::size_t before = received.size();
        received.resize(limit);
        error_code ec;
        const std::size_t n =
            socket.receive(asio::buffer(received.data() + before, limit - before), asio::socket_base::message_peek, ec);
        received.resize(before + n);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec == asio::error::eof || (!ec && n == 0)) co_return error_code(http::error::end_of_stream);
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
        taken += take;
        if (done) co_return taken;
        received.erase(0, used);
        if (received.size() >= limit) co_return error_code(http::error::header_limit);
    }
}

// Over TLS to an https proxy the socket shows records, not bytes: the head
// is read through TLS a byte at a time, which takes nothing past it. After
// the first byte of a record the rest come from TLS's own buffer, with no
// further system call.
asio::awaitable<HeadRead> readAnswerHeadThroughTls(UpstreamStream& stream,
                                                   http::response_parser<http::empty_body>& parser, std::size_t limit) {
    std::string received;  // taken off the connection, not yet taken by the parser
    std::size_t taken = 0;
    for (;;) {
        char byte = 0;
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), io::noThrow);
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
            co_return error_code(http::error::end_of_stream);
        if (ec) co_return ec;
        received.append(&byte, n);
        taken += n;
        error_code pec;
        received.erase(0, parser.put(asio::buffer(received), pec));
        if (pec && pec != http::error::need_more) co_return pec;
        if (!pec && parser.is_header_done()) co_return taken;
        if (received.size() >= limit) co_return error_code(http::error::header_limit);
    }
}

std::string readFailure(error_code ec) {
    if (ec == http::error::end_of_stream) return "proxy closed the connection instead of answering CONNECT";
    if (ec == http::error::header_limit)
        return "proxy's answer to CONNECT too large: over " + std::to_string(maxAnswerHead) + " bytes";
    return "reading the proxy's answer to CONNECT: " + io::errorText(ec);
}

}  // namespace

asio::awaitable<Opened> openTunnel(UpstreamStream& stream, const Route& route, const HttpProxy& proxy) {
    const std::string target = authority(route);
    http::request<http::empty_body> request(http::verb::connect, target, 11);
    request.set(http::field::host, target);
    if (!proxy.authorization.empty()) request.set(http::field::proxy_authorization, proxy.authorization);
    auto [wec, written] = co_await http::async_write(stream, request, io::noThrow);
    if (wec) co_return std::string("asking the proxy for a tunnel: " + io::errorText(wec));

    // Informational answers (but a 101: no protocol switch was asked for)
    // may come first, as many as the relay passes over from an upstream.
    // The heads together, the final one included, stay within one bound, so
    // that a stream of them costs no more than one large head.
    std::size_t room = maxAnswerHead;
    for (int interims = 0;; ++interims) {
        http::response_parser<http::empty_body> parser;
        parser.header_limit(room);
        // An answer to CONNECT has no body to read: a 2xx one is followed by
        // the tunnel whatever its framing fields say (RFC 9110, 9.3.6), and
        // any other ends the connection.
        parser.skip(true);
        HeadRead head;
        if (stream.secured())
            head = co_await readAnswerHeadThroughTls(stream, parser, room);
        else
            head = co_await readAnswerHead(stream, parser, room);
        if (!head) co_return readFailure(head.error());
        const unsigned status = parser.get().result_int();
        if (status / 100 == 2) break;
        if (status / 100 != 1 || status == 101)
            co_return std::string("proxy refused the tunnel: " + statusText(status));
        if (interims == httpcore::maxInterimAnswers)
            co_return std::string("proxy sent more than " + std::to_string(httpcore::maxInterimAnswers) +
                                  " informational (1xx) answers to CONNECT");
        if (*head >= room) co_return readFailure(http::error::header_limit);
        room -= *head;
    }
    co_return Opened();
}

}  // namespace transport
