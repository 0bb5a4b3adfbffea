#include "support/tls_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>

namespace relay_test {

TlsClient::TlsClient(std::uint16_t port)
    : ctx_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free), fd_(connectLoopback(port)) {
    // A relay that stops answering fails the test instead of hanging it.
    timeval limit{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_.get());
    require(SSL_connect(ssl_.get()) == 1, "TLS handshake");
}

bool TlsClient::send(std::string_view data) {
    while (!data.empty()) {
        int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string TlsClient::readUntil(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (received_.find(text) == std::string::npos && !closed_ && std::chrono::steady_clock::now() < end) {
        if (SSL_pending(ssl_.get()) == 0) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
        }
        char buffer[16384];
        int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
        if (n <= 0) {
            closed_ = true;
            break;
        }
        received_.append(buffer, static_cast<std::size_t>(n));
    }
    return received_;
}

int statusOf(const std::string& text) {
    if (text.rfind("HTTP/1.1 ", 0) != 0 || text.size() < 12) return 0;
    return std::atoi(text.substr(9, 3).c_str());
}

void TlsClient::close() {
    SSL_shutdown(ssl_.get());
    fd_.reset();
}

}  // namespace relay_test
