#pragma once
// A connection to the upstream as Beast and nghttp2 see it: bytes in and
// out, over plain TCP, over TLS on that TCP connection (which may run
// through a proxy's tunnel), or over TLS inside the TLS to an https proxy
// (the upstream's TLS in the proxy's tunnel). One type for all, so that the
// HTTP code above is written once.

#include "io/error_text.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <string>
#include <variant>

namespace transport {

class UpstreamStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using Tcp = boost::asio::ip::tcp::socket;
    using Tls = boost::asio::ssl::stream<Tcp>;
    using TlsInTls = boost::asio::ssl::stream<Tls>;

    explicit UpstreamStream(const executor_type& executor) : stream_(std::in_place_type<Tcp>, executor) {}
    explicit UpstreamStream(Tcp socket) : stream_(std::move(socket)) {}
    UpstreamStream(UpstreamStream&&) = default;
    UpstreamStream& operator=(UpstreamStream&&) = default;

    // From here on the bytes go through TLS (not yet negotiated: see
    // transport/tls.hpp). The TCP connection moves into the TLS stream.
    Tls& startTls(boost::asio::ssl::context& context) {
        Tcp socket = std::move(std::get<Tcp>(stream_));
        return stream_.emplace<Tls>(std::move(socket), context);
    }
    // The same over a TLS connection (to an https proxy, whose tunnel now
    // stands): the outer TLS moves into the inner one.
    TlsInTls& startTlsInTls(boost::asio::ssl::context& context) {
        Tls outer = std::move(std::get<Tls>(stream_));
        return stream_.emplace<TlsInTls>(std::move(outer), context);
    }
    // The TLS on the TCP connection itself (to the upstream, or to the
    // proxy), only while nothing runs inside it.
    Tls* tls() { return std::get_if<Tls>(&stream_); }
    TlsInTls* tlsInTls() { return std::get_if<TlsInTls>(&stream_); }
    // Whether the bytes go through TLS at all: the socket then tells nothing
    // of what the connection carries.
    bool secured() const { return !std::holds_alternative<Tcp>(stream_); }

    Tcp& socket() {
        if (TlsInTls* t = tlsInTls()) return t->next_layer().next_layer();
        if (Tls* t = tls()) return t->next_layer();
        return std::get<Tcp>(stream_);
    }
    executor_type get_executor() { return socket().get_executor(); }
    bool is_open() { return socket().is_open(); }
    // Ends every wait on the connection; a TLS connection (both, for TLS in
    // TLS) ends without its close_notify, as a cut connection should.
    void close() {
        boost::system::error_code ignored;
        socket().close(ignored);
    }
    void cancel() {
        boost::system::error_code ignored;
        socket().cancel(ignored);
    }

    // Writes what a plain TCP connection takes without waiting; the caller
    // writes the rest asynchronously. An asynchronous write that completes
    // at once still resumes its caller only after another round of the
    // event loop (one more epoll_wait per request). TLS writes nothing
    // here: its records, once encrypted, cannot be left half sent.
    std::size_t writeNow(boost::asio::const_buffer data, boost::system::error_code& ec) {
        Tcp* tcp = std::get_if<Tcp>(&stream_);
        if (!tcp || !tcp->non_blocking()) return 0;  // a blocking socket would block the event loop
        const std::size_t n = tcp->write_some(data, ec);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
        return n;
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                std::visit([&](auto& s) { s.async_read_some(b, std::move(handler)); }, stream_);
            },
            token, buffers);
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                std::visit([&](auto& s) { s.async_write_some(b, std::move(handler)); }, stream_);
            },
            token, buffers);
    }

private:
    std::variant<Tcp, Tls, TlsInTls> stream_;
};

// A failure on an upstream connection, as the log says it. The kernel
// ends a connection whose data stayed unacknowledged past the bound (the
// connector's liveness options) with "timed out": that is the upstream, or
// the path to it, gone silent.
inline std::string failureText(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::timed_out) return "the upstream stopped acknowledging (" + io::errorText(ec) + ")";
    return io::errorText(ec);
}

}  // namespace transport
