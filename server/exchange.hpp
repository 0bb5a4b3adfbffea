#pragma once
// One request on one server connection, as the handler sees it: the request
// head, the client's address, the body read piece by piece, and a reply that
// is streamed out (interim answers, head, body, trailers) or, after a 101,
// the raw TLS stream itself.
//
// Every operation reports failure as a value. All operations run on the
// connection's executor; at most one read and one write may be in flight.

#include "http/limits.hpp"
#include "server/read_ahead.hpp"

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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

namespace server {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
using RequestHead = boost::beast::http::request_header<>;
using ResponseHead = boost::beast::http::response_header<>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
// An I/O result: the failure, if any, and the bytes moved.
using IoResult = std::tuple<boost::system::error_code, std::size_t>;

// A reply head with this status and nothing else yet.
inline ResponseHead responseHead(unsigned status) {
    ResponseHead head;
    head.result(status);
    return head;
}
inline ResponseHead responseHead(boost::beast::http::status status) {
    return responseHead(static_cast<unsigned>(status));
}

// Largest request head accepted.
inline constexpr std::size_t maxHeaderBytes = httpcore::maxHeadBytes;

// A request body left unread when the reply is done is read and dropped up
// to this much, so that the connection can be reused; beyond it the
// connection closes.
inline constexpr std::size_t maxDiscardBytes = 256 * 1024;

class Exchange {
public:
    Exchange(TlsStream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser, ReadAhead& ahead,
             boost::asio::ip::tcp::endpoint remote);
    ~Exchange() { ahead_.stopWatching(); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    const RequestHead& request() const { return parser_.get().base(); }
    // The client's address as "ip:port" (made when asked: only a log line
    // needs it).
    std::string remoteAddress() const;
    const boost::asio::ip::tcp::endpoint& remoteEndpoint() const { return remote_; }

    // --- request body ---
    // The announced body length: 0 when there is no body, nullopt when it
    // is chunked (length unknown).
    std::optional<std::uint64_t> bodyLength() const;
    // Reads the next piece of the body into `into`; 0 bytes with no error
    // means the body is complete. The first call answers a client that
    // waits with "Expect: 100-continue".
    boost::asio::awaitable<IoResult> readBody(boost::asio::mutable_buffer into);
    bool bodyComplete() const { return parser_.is_done(); }
    // Once the body has been read: `gone` is called once, from the event
    // loop, when the client ends the connection, unless stopWatchingClient()
    // comes first. The connection's next read does the watching (see
    // ReadAhead): it reads ahead what the client pipelines meanwhile and is
    // the next request's, so watching costs nothing per request.
    void watchClient(std::function<void()> gone) { ahead_.watch(std::move(gone)); }
    void stopWatchingClient() { ahead_.stopWatching(); }

    // --- reply ---
    // An informational (1xx, not 101) answer, written at once; an HTTP/1.0
    // client is not sent one.
    boost::asio::awaitable<boost::system::error_code> writeInterim(unsigned status,
                                                                   const boost::beast::http::fields& fields);
    // The final head. It is held back and leaves with the first body bytes
    // (or with flush/finish): a caller with no body bytes at hand flushes. Framing follows the head: Content-Length
    // when set, else chunked for HTTP/1.1 clients, else the connection's end. A "Date" header is added when absent.
    // When the connection is to close after the reply, it says so (Connection: close): so does a request whose body is
    // not all read yet and might not fit maxDiscardBytes, or whose client still waits for 100 Continue.
    boost::asio::awaitable<boost::system::error_code> writeHead(ResponseHead head);
    boost::asio::awaitable<boost::system::error_code> writeBody(boost::asio::const_buffer data);
    // Sends whatever is held back.
    boost::asio::awaitable<boost::system::error_code> flush();
    // Ends the reply; trailers are sent when the body is chunked.
    boost::asio::awaitable<boost::system::error_code> finish(const boost::beast::http::fields* trailers = nullptr);
    // A complete reply with a fixed body; Content-Length is supplied here.
    boost::asio::awaitable<boost::system::error_code> reply(ResponseHead head, std::string_view body);

    bool headWritten() const { return reply_ != Reply::none; }
    // Whether the final head has left for the client (or failed to), or is
    // still held back.
    bool headSent() const { return reply_ != Reply::none && held_.empty(); }
    bool headHeld() const { return reply_ == Reply::started && !held_.empty(); }
    // Takes back a head that is still held back, as if none had been
    // written: the reply may start again (a 502 instead).
    void withdrawHead();
    bool finished() const { return reply_ == Reply::finished; }

    // After a 101 head has been written and flushed: the raw stream, and the
    // bytes the client already sent past the request head. The connection
    // closes when the handler returns.
    TlsStream& takeOver();
    boost::beast::flat_buffer& pendingInput() { return buffer_; }
    bool takenOver() const { return reply_ == Reply::takenOver; }

    // Whether the server may read another request after this one.
    bool keepAlive() const { return keepAlive_; }
    // Whether the client still waits for a 100 Continue that was never sent.
    bool continuePending() const;

private:
    // The reply's course: nothing yet; the head given (and perhaps still
    // held back); complete; or the connection handed over after a 101.
    enum class Reply { none, started, finished, takenOver };
    enum class Continue { notExpected, expected, sent };
    // How the reply's body is framed.
    struct NoBody {};
    struct ByLength {
        std::uint64_t remaining;
    };
    struct Chunked {};
    struct UntilClose {};
    using Framing = std::variant<NoBody, ByLength, Chunked, UntilClose>;

    Framing framingFor(ResponseHead& head);
    bool unreadBodyMayStayUnread() const;
    template <class Buffers>
    boost::asio::awaitable<boost::system::error_code> send(const Buffers& buffers);

    TlsStream& stream_;
    boost::beast::flat_buffer& buffer_;
    RequestParser& parser_;
    boost::asio::ip::tcp::endpoint remote_;

    Reply reply_ = Reply::none;
    Continue continue_;
    Framing framing_ = NoBody{};
    bool keepAlive_;
    std::string held_;  // head (or interim answer) not yet sent
    ReadAhead& ahead_;
};

// "ip:port" for an endpoint ("[ip]:port" for IPv6).
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace server
