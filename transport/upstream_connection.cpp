/*
 * Opens a connection to the upstream through curl and then moves raw bytes over it. connect() adds
 * the handle to the multi and suspends on connected_ until the completion callback or the
 * handshake deadline moves phase_ out of connecting. After that, receiveSome and sendSome each
 * make a single attempt on the handle, and waitReady waits on socket_ when an attempt would block.
 * connect() must succeed first, since it sets both the phase and the socket they depend on.
 */
#include "transport/upstream_connection.hpp"

#include <boost/asio/error.hpp>

namespace transport {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

class CurlCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "curl"; }
    std::string message(int value) const override { return curl_easy_strerror(static_cast<CURLcode>(value)); }
};

error_code curlError(CURLcode code) {
    // An error_code holds only a pointer to its category, and categories compare by address, so
    // one static object serves every code.
    static const CurlCategory category;
    return {static_cast<int>(code), category};
}

}  // namespace

UpstreamConnection::UpstreamConnection(Upstream& upstream)
    : upstream_(upstream),
      deadline_(upstream.multi().executor(), upstream.settings().tlsHandshakeTimeout,
                [this] {
                    // A deadline that fires after the outcome is settled must not remove a handle
                    // that is in use.
                    if (phase_ != Phase::connecting) return;
                    upstream_.multi().remove(easy_.get());
                    phase_ = Phase::failed;
                    failure_ = "TLS handshake timeout";
                    connected_.notify();
                }),
      connected_(upstream.multi().executor()) {}

UpstreamConnection::~UpstreamConnection() {
    // Removing the handle closes the connection, and with it the socket.
    if (phase_ == Phase::connecting || phase_ == Phase::connected) upstream_.multi().remove(easy_.get());
}

asio::awaitable<boost::system::result<void, std::string>> UpstreamConnection::connect() {
    using Connected = boost::system::result<void, std::string>;
    using boost::system::in_place_error;
    auto easy = upstream_.newEasy("/", deadline_, {}, errorBuffer_);
    if (!easy) co_return easy.error();
    easy_ = std::move(*easy);
    CURL* e = easy_.get();
    // Curl stops once the connection stands and sends no request; curl_easy_recv and
    // curl_easy_send need a handle set up this way.
    curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    // The upgrade is an HTTP/1.1 exchange, so TLS must not agree on HTTP/2.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Through a proxy the connection is a CONNECT tunnel, so that the raw
    // bytes that follow reach the upstream untouched.
    curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);

    // A connect-only handle stays in the multi while its connection is used.
    // Connecting before it is added: curl may finish before add() returns.
    phase_ = Phase::connecting;
    CURLMcode rc = upstream_.multi().add(
        e,
        [this](CURLcode result) {
            deadline_.stop();
            // The first outcome stands: a timeout's failure text is not overwritten.
            if (phase_ != Phase::connecting) return;
            phase_ = result == CURLE_OK ? Phase::connected : Phase::failed;
            if (result != CURLE_OK) failure_ = describeCurlFailure(result, errorBuffer_);
            connected_.notify();
        },
        /*pooled=*/false);
    if (rc != CURLM_OK) {
        // Back to idle, so that the destructor does not remove a handle that was never added.
        phase_ = Phase::idle;
        co_return Connected(in_place_error, curl_multi_strerror(rc));
    }

    // Skips the wait if the callback already ran inside add(), and waits again after a wakeup that
    // settled nothing.
    while (phase_ == Phase::connecting) {
        if (co_await connected_.wait() == io::Wakeup::Woken::cancelled) {
            upstream_.multi().remove(e);
            phase_ = Phase::failed;
            co_return Connected(in_place_error, "canceled");
        }
    }
    if (phase_ == Phase::failed) co_return Connected(in_place_error, failure_);
    if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &socket_) != CURLE_OK || socket_ == CURL_SOCKET_BAD)
        co_return Connected(in_place_error, "no connection to the upstream");
    co_return Connected{};
}

error_code UpstreamConnection::receiveSome(asio::mutable_buffer into, std::size_t& n) {
    if (phase_ != Phase::connected) return asio::error::not_connected;
    CURLcode rc = curl_easy_recv(easy_.get(), into.data(), into.size(), &n);
    if (rc == CURLE_AGAIN) return asio::error::would_block;
    if (rc != CURLE_OK) return curlError(rc);
    // Zero bytes with CURLE_OK means the peer closed, unless nothing was asked for: 0 of 4096 is
    // eof, 0 of 0 is success.
    if (n == 0 && into.size() > 0) return asio::error::eof;
    return {};
}

error_code UpstreamConnection::sendSome(asio::const_buffer from, std::size_t& n) {
    if (phase_ != Phase::connected) return asio::error::not_connected;
    // May take only part of the buffer: if 5000 of 16384 bytes go out, n is 5000 and the caller
    // sends the rest.
    CURLcode rc = curl_easy_send(easy_.get(), from.data(), from.size(), &n);
    if (rc == CURLE_AGAIN) return asio::error::would_block;
    if (rc != CURLE_OK) return curlError(rc);
    return {};
}

// The handler is transfer()'s own operation: a clear code makes it try again, an error completes
// it.
void UpstreamConnection::waitReady(Direction direction, asio::any_completion_handler<void(error_code)> handler) {
    upstream_.multi().asyncWaitSocket(
        socket_, direction == Direction::receive ? CurlMulti::SocketWait::read : CurlMulti::SocketWait::write,
        std::move(handler));
}

}  // namespace transport
