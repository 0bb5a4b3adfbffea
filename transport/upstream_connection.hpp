#pragma once
// A raw connection to the upstream, set up by curl (name resolution, proxy
// tunnel, TLS with the same checks as every transfer) and then handed over
// as an Asio stream, so that Beast's serializer and parser speak HTTP/1.1 on
// it and an upgraded protocol's bytes pass as they are.

#include "io/wakeup.hpp"
#include "transport/upstream.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/system/result.hpp>

#include <string>

namespace transport {

class UpstreamConnection {
public:
    using executor_type = boost::asio::any_io_executor;

    explicit UpstreamConnection(Upstream& upstream);
    ~UpstreamConnection();
    UpstreamConnection(const UpstreamConnection&) = delete;
    UpstreamConnection& operator=(const UpstreamConnection&) = delete;

    // Connects to the upstream (always HTTP/1.1; through a proxy, a CONNECT
    // tunnel).
    boost::asio::awaitable<boost::system::result<void, std::string>> connect();

    // --- the stream: what Beast and Asio need of one ---
    executor_type get_executor() const { return upstream_.multi().executor(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        boost::asio::mutable_buffer into = boost::beast::buffers_front(buffers);
        return transfer<Token>(into, std::forward<Token>(token));
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        boost::asio::const_buffer from = boost::beast::buffers_front(buffers);
        return transfer<Token>(from, std::forward<Token>(token));
    }

private:
    enum class Direction { receive, send };

    // One curl_easy_recv or curl_easy_send: would_block when it must wait,
    // eof when the upstream closed.
    boost::system::error_code receiveSome(boost::asio::mutable_buffer into, std::size_t& n);
    boost::system::error_code sendSome(boost::asio::const_buffer from, std::size_t& n);
    void waitReady(Direction direction, boost::asio::any_completion_handler<void(boost::system::error_code)> handler);

    // Tries first and waits second (TLS may hold decrypted bytes that the
    // socket no longer signals); a result found at once is posted, never
    // delivered from inside the initiating call.
    // `Buffer` is mutable_buffer to receive, const_buffer to send.
    template <class Token, class Buffer>
    auto transfer(Buffer buffer, Token&& token) {
        constexpr Direction direction =
            std::is_same_v<Buffer, boost::asio::mutable_buffer> ? Direction::receive : Direction::send;
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffer, waited = false](auto& self, boost::system::error_code ec = {}) mutable {
                std::size_t n = 0;
                if (!ec) {
                    if constexpr (direction == Direction::receive)
                        ec = receiveSome(buffer, n);
                    else
                        ec = sendSome(buffer, n);
                    if (ec == boost::asio::error::would_block) {
                        waited = true;
                        return waitReady(direction, std::move(self));
                    }
                }
                if (waited) return self.complete(ec, n);
                auto executor = get_executor();
                boost::asio::post(executor, [self = std::move(self), ec, n]() mutable { self.complete(ec, n); });
            },
            token, get_executor());
    }

    Upstream& upstream_;
    CurlEasyPtr easy_;
    HandshakeDeadline deadline_;
    io::Wakeup connected_;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    enum class Phase { idle, connecting, connected, failed } phase_ = Phase::idle;
    std::string failure_;
    curl_socket_t socket_ = CURL_SOCKET_BAD;
};

}  // namespace transport
