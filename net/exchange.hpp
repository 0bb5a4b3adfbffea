#pragma once
// One request on one server connection, as the handler sees it: the request
// head, the client's address, the body read piece by piece, and a reply that
// is streamed out (interim answers, head, body, trailers) or, after a 101,
// the raw TLS stream itself.
//
// Every operation reports failure as a value. All operations run on the
// connection's executor; at most one read and one write may be in flight.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;

using TlsStream = asio::ssl::stream<tcp::socket>;
using RequestHead = http::request_header<>;
using ResponseHead = http::response_header<>;
using RequestParser = http::request_parser<http::buffer_body>;

// Largest request head accepted: 1 MiB plus the reading allowance.
inline constexpr std::size_t maxHeaderBytes = 1048576 + 4096;

class Exchange {
public:
    Exchange(TlsStream& stream, beast::flat_buffer& buffer, RequestParser& parser,
             tcp::endpoint remote, tcp::endpoint local);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    const RequestHead& request() const { return parser_.get().base(); }
    // The client's address as "ip:port".
    const std::string& remoteAddress() const { return remoteText_; }
    const tcp::endpoint& remoteEndpoint() const { return remote_; }
    // The address the connection was accepted on.
    const tcp::endpoint& localEndpoint() const { return local_; }

    // --- request body ---
    // The announced body length: 0 when there is no body, nullopt when it
    // is chunked (length unknown).
    std::optional<std::uint64_t> bodyLength() const;
    // Reads the next piece of the body into `into`; 0 bytes with no error
    // means the body is complete. The first call answers a client that
    // waits with "Expect: 100-continue".
    asio::awaitable<std::size_t> readBody(asio::mutable_buffer into, error_code& ec);
    bool bodyComplete() const { return parser_.is_done(); }
    // Once the body has been read: waits until the client ends the
    // connection, reading ahead whatever else it sends (a pipelined request)
    // into the connection's buffer. True when the client is gone; false when
    // cancelled, or when it sent more ahead than a request head may hold.
    // No other read may run meanwhile.
    asio::awaitable<bool> watchForClientEnd();

    // --- reply ---
    // An informational (1xx, not 101) answer, written at once.
    asio::awaitable<error_code> writeInterim(unsigned status, const http::fields& fields);
    // The final head. It is held back and leaves with the first body bytes
    // (or with flush/finish). Framing follows the head: Content-Length when
    // set, else chunked for HTTP/1.1 clients, else the connection's end.
    // A "Date" header is added when absent.
    asio::awaitable<error_code> writeHead(ResponseHead head);
    asio::awaitable<error_code> writeBody(asio::const_buffer data);
    // Sends whatever is held back.
    asio::awaitable<error_code> flush();
    // Ends the reply; trailers are sent when the body is chunked.
    asio::awaitable<error_code> finish(const http::fields* trailers = nullptr);
    // A complete reply with a fixed body; Content-Length is supplied here.
    asio::awaitable<error_code> reply(ResponseHead head, std::string_view body);

    bool headWritten() const { return headWritten_; }
    bool finished() const { return finished_; }

    // After a 101 head has been written and flushed: the raw stream, and the
    // bytes the client already sent past the request head. The connection
    // closes when the handler returns.
    TlsStream& takeOver();
    beast::flat_buffer& pendingInput() { return buffer_; }
    bool takenOver() const { return takenOver_; }

    // Whether the server may read another request after this one.
    bool keepAlive() const { return keepAlive_; }
    // Whether the client still waits for a 100 Continue that was never sent.
    bool continuePending() const;

private:
    asio::awaitable<error_code> send(std::string_view extra, asio::const_buffer data,
                                     std::string_view after);

    TlsStream& stream_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
    tcp::endpoint remote_;
    tcp::endpoint local_;
    std::string remoteText_;

    std::string held_;  // head (or interim text) not yet sent
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool headWritten_ = false;
    bool finished_ = false;
    bool takenOver_ = false;
    bool keepAlive_ = true;
    bool noBody_ = false;
    bool chunked_ = false;
    std::optional<std::uint64_t> remaining_;  // for Content-Length framing
};

// "ip:port" for an endpoint ("[ip]:port" for IPv6).
std::string endpointText(const tcp::endpoint& ep);

}  // namespace net
