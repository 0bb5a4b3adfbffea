#include "support/tls_upstream.hpp"

#include <sys/socket.h>
#include <sys/time.h>

namespace relay_test {

std::string TlsConn::readHead() {
    for (;;) {
        std::size_t end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = pending_.substr(0, end + 4);
            pending_.erase(0, end + 4);
            return head;
        }
        char buffer[16384];
        int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n <= 0) return {};
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

bool TlsConn::write(std::string_view data) {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

bool TlsConn::flush() { return BIO_flush(out_) == 1; }

bool TlsConn::sendTlsMessages() {
    // One at a time: a key update waits for no ticket still to go.
    return SSL_new_session_ticket(ssl_) == 1 && SSL_do_handshake(ssl_) == 1 &&
           SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) == 1 && SSL_do_handshake(ssl_) == 1 && flush();
}

TlsUpstreamServer::TlsUpstreamServer(const TestCa& ca, Handler handler)
    : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free), listener_(listenLoopback()), handler_(std::move(handler)) {
    require(SSL_CTX_use_certificate_chain_file(ctx_.get(), ca.certFile().c_str()) == 1 &&
                SSL_CTX_use_PrivateKey_file(ctx_.get(), ca.keyFile().c_str(), SSL_FILETYPE_PEM) == 1,
            "loading the upstream's certificate");
    port_ = portOf(listener_.get());
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsUpstreamServer::~TlsUpstreamServer() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : workers_) t.join();
}

void TlsUpstreamServer::acceptLoop() {
    while (!stopping_) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        ++accepted_;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] { serve(Fd(fd)); });
    }
}

void TlsUpstreamServer::serve(Fd fd) {
    // A relay that stops talking ends the handler instead of hanging the test.
    timeval limit{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
    // Reads straight from the socket; writes wait in a buffer until flushed
    // (the handshake flushes its own).
    BIO* in = BIO_new_socket(fd.get(), BIO_NOCLOSE);
    BIO* out = BIO_new(BIO_f_buffer());
    BIO_set_write_buffer_size(out, 1 << 16);
    BIO_push(out, BIO_new_socket(fd.get(), BIO_NOCLOSE));
    SSL_set_bio(ssl.get(), in, out);  // owned by the SSL from here on
    if (SSL_accept(ssl.get()) != 1) return;
    TlsConn conn(ssl.get(), out);
    handler_(conn);
}

}  // namespace relay_test
