/*
 * Speaks TLS to a loopback port through OpenSSL on blocking sockets. TlsClient keeps one
 * connection open and gathers what arrives in received_, so a test can mix sends and reads;
 * tlsExchange does a whole connection in one call and reports what was negotiated. In both, an Fd
 * owns the socket and the SSL only borrows it.
 */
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

// Goes in pieces of at most 1 MiB because SSL_write takes an int length: 2.5 MiB takes two full
// pieces and one of 524288 bytes. On false, earlier pieces may already have gone out.
bool TlsClient::send(std::string_view data) {
    while (!data.empty()) {
        int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Searches all of received_, so text left from an earlier call returns at once without a read;
// take() empties it for a fresh search.
std::string TlsClient::readUntil(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (received_.find(text) == std::string::npos && !closed_ && std::chrono::steady_clock::now() < end) {
        // Decrypted bytes waiting inside OpenSSL do not wake poll, so they are read first.
        // Otherwise poll waits 20 ms at a time, to check `limit` between rounds.
        if (SSL_pending(ssl_.get()) == 0) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
        }
        char buffer[16384];
        int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
        // Counts a close_notify, a bare end, an error and the 10 s receive timeout alike as
        // closed.
        if (n <= 0) {
            closed_ = true;
            break;
        }
        received_.append(buffer, static_cast<std::size_t>(n));
    }
    return received_;
}

int statusOf(const std::string& text) {
    // "HTTP/1.1 404 Not Found" has its code at offset 9, giving 404; text shorter than 12
    // characters or of another HTTP version gives 0.
    if (text.rfind("HTTP/1.1 ", 0) != 0 || text.size() < 12) return 0;
    return std::atoi(text.substr(9, 3).c_str());
}

void TlsClient::close() {
    // The close_notify has to go while the descriptor is open; the peer's own is not waited for.
    SSL_shutdown(ssl_.get());
    fd_.reset();
}

TlsResult tlsExchange(std::uint16_t port, const std::string& request, int version, bool offerAlpn) {
    TlsResult result;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // Level 0 lifts OpenSSL's minimum strengths, which could otherwise rule out an old `version`.
    SSL_CTX_set_security_level(ctx.get(), 0);
    if (version) {
        SSL_CTX_set_min_proto_version(ctx.get(), version);
        SSL_CTX_set_max_proto_version(ctx.get(), version);
    }
    if (offerAlpn) {
        // ALPN's wire form puts a length byte before each name: 3 + 9 = 12 bytes, with the
        // string's closing NUL left out by the - 1.
        static const unsigned char protocols[] = "\x02h2\x08http/1.1";
        SSL_CTX_set_alpn_protos(ctx.get(), protocols, sizeof protocols - 1);
    }
    Fd fd = connectLoopback(port);
    timeval limit{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd.get());
    if (SSL_connect(ssl.get()) != 1) return result;
    result.handshakeOk = true;
    result.protocol = SSL_get_version(ssl.get());
    const unsigned char* alpn = nullptr;
    unsigned alpnLength = 0;
    SSL_get0_alpn_selected(ssl.get(), &alpn, &alpnLength);
    result.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLength);
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get()))
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509* cert = sk_X509_value(chain, i);
            // The chain belongs to the SSL, so each certificate gains a reference for its X509Ptr
            // to release and outlives the connection.
            X509_up_ref(cert);
            result.chain.emplace_back(cert);
        }
    // The server waits for a request as long as the connection lasts.
    if (request.empty()) return result;
    std::string_view rest = request;
    while (!rest.empty()) {
        int n = SSL_write(ssl.get(), rest.data(), static_cast<int>(std::min<std::size_t>(rest.size(), 1 << 20)));
        if (n <= 0) return result;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    char buffer[4096];
    for (int n; (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0;)
        result.received.append(buffer, static_cast<std::size_t>(n));
    return result;
}

}  // namespace relay_test
