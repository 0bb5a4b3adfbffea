#pragma once
// A connection to the upstream as Beast and nghttp2 see it: bytes in and
// out, over plain TCP or over TLS on that TCP connection (which may run
// through a proxy's tunnel). One type for both, so that the HTTP code above
// is written once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <variant>

namespace transport {

class UpstreamStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using Tcp = boost::asio::ip::tcp::socket;
    using Tls = boost::asio::ssl::stream<Tcp>;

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
    Tls* tls() { return std::get_if<Tls>(&stream_); }

    Tcp& socket() {
        if (Tls* t = tls()) return t->next_layer();
        return std::get<Tcp>(stream_);
    }
    executor_type get_executor() { return socket().get_executor(); }
    bool is_open() { return socket().is_open(); }
    // Ends every wait on the connection; a TLS connection ends without its
    // close_notify, as a cut connection should.
    void close() {
        boost::system::error_code ignored;
        socket().close(ignored);
    }
    void cancel() {
        boost::system::error_code ignored;
        socket().cancel(ignored);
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
    std::variant<Tcp, Tls> stream_;
};

}  // namespace transport
