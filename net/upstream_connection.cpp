#include "net/upstream_connection.hpp"

#include "net/upstream_transfer.hpp"

namespace net {

namespace {

class CurlCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "curl"; }
    std::string message(int value) const override {
        return curl_easy_strerror(static_cast<CURLcode>(value));
    }
};

}  // namespace

const boost::system::error_category& curlCategory() {
    static const CurlCategory category;
    return category;
}

UpstreamConnection::UpstreamConnection(CurlMulti& multi, const TransportSettings& settings)
    : multi_(multi),
      settings_(settings),
      deadline_(multi.executor(), settings.tlsHandshakeTimeout,
                [this] {
                    if (finished_) return;
                    multi_.remove(easy_.get());
                    added_ = false;
                    finished_ = true;
                    failure_ = "TLS handshake timeout";
                    connected_.notify();
                }),
      connected_(multi.executor()) {}

UpstreamConnection::~UpstreamConnection() {
    // Removing the handle closes the connection, and with it the socket.
    if (added_) multi_.remove(easy_.get());
}

asio::awaitable<std::optional<std::string>> UpstreamConnection::connect(const std::string& url,
                                                                        const std::string& proxy) {
    easy_.reset(curl_easy_init());
    if (!easy_) co_return "cannot create a transfer";
    CURL* e = easy_.get();
    multi_.adopt(e);
    applyTransportSettings(e, settings_, proxy);
    deadline_.install(e);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    // The upgrade is an HTTP/1.1 exchange, so TLS must not agree on HTTP/2.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Through a proxy the connection is a CONNECT tunnel, so that the raw
    // bytes that follow reach the upstream untouched.
    if (!proxy.empty()) curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);

    // A connect-only handle stays in the multi while its connection is used.
    CURLMcode rc = multi_.add(e, [this](CURLcode result) {
        deadline_.stop();
        finished_ = true;
        if (result != CURLE_OK) failure_ = describeCurlFailure(result, errorBuffer_);
        connected_.notify();
    }, /*pooled=*/false);
    if (rc != CURLM_OK) co_return curl_multi_strerror(rc);
    added_ = true;

    while (!finished_) {
        if (co_await connected_.wait()) {
            multi_.remove(e);
            added_ = false;
            co_return "canceled";
        }
    }
    if (failure_) co_return failure_;
    if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &socket_) != CURLE_OK || socket_ == CURL_SOCKET_BAD)
        co_return "no connection to the upstream";
    co_return std::nullopt;
}

asio::awaitable<error_code> UpstreamConnection::send(asio::const_buffer data) {
    const char* p = static_cast<const char*>(data.data());
    std::size_t left = data.size();
    while (left > 0) {
        std::size_t sent = 0;
        CURLcode rc = curl_easy_send(easy_.get(), p, left, &sent);
        if (rc == CURLE_AGAIN) {
            error_code ec = co_await multi_.waitSocket(socket_, CurlMulti::SocketWait::write);
            if (ec) co_return ec;
            continue;
        }
        if (rc != CURLE_OK) co_return error_code(rc, curlCategory());
        p += sent;
        left -= sent;
    }
    co_return error_code{};
}

asio::awaitable<std::size_t> UpstreamConnection::receive(asio::mutable_buffer into, error_code& ec) {
    ec = {};
    for (;;) {
        std::size_t got = 0;
        // Asked first, waited for second: TLS may hold decrypted bytes that
        // the socket no longer signals.
        CURLcode rc = curl_easy_recv(easy_.get(), into.data(), into.size(), &got);
        if (rc == CURLE_OK) co_return got;
        if (rc != CURLE_AGAIN) {
            ec = error_code(rc, curlCategory());
            co_return 0;
        }
        ec = co_await multi_.waitSocket(socket_, CurlMulti::SocketWait::read);
        if (ec) co_return 0;
    }
}

}  // namespace net
