#pragma once
// A raw TLS client in the test's own process, for requests written byte for
// byte and answers read as they come.

#include "support/basics.hpp"
#include "support/sockets.hpp"

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay_test {

// A TLS connection to the relay from this very process. The process check
// admits it only from a test binary whose file name carries the word.
class TlsClient {
public:
    explicit TlsClient(std::uint16_t port);
    bool send(std::string_view data);
    // What arrives until `text` has been seen, the server closes, or `limit`
    // passes.
    std::string readUntil(const std::string& text, std::chrono::milliseconds limit = 10s);
    // Everything until the server closes (or `limit`).
    std::string readAll(std::chrono::milliseconds limit = 10s) {
        return readUntil(std::string(1, '\0') + "never", limit);
    }
    bool closed() const { return closed_; }
    // Takes what has been received so far.
    std::string take() { return std::exchange(received_, {}); }
    // Ends the connection the way a client that quits does: no close_notify.
    void drop() { fd_.reset(); }
    // Ends it the way a client that closes properly does: close_notify, then
    // the connection's end.
    void close();

private:
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
    Fd fd_;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
    std::string received_;
    bool closed_ = false;
};

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One whole exchange over a fresh TLS connection: the handshake (only
// `version` when it is not 0; ALPN offering h2 and http/1.1 when
// `offerAlpn`), `request` sent whole, then all that arrives until the server
// closes (or 20 s pass without a byte); an empty `request` ends the exchange
// after the handshake. `handshakeOk` false: the handshake failed and nothing
// was sent.
struct TlsResult {
    bool handshakeOk = false;
    std::string protocol;
    std::string alpn;
    std::vector<X509Ptr> chain;  // the server's certificates as presented
    std::string received;
};
TlsResult tlsExchange(std::uint16_t port, const std::string& request, int version = 0, bool offerAlpn = false);

// The status code of the first answer in `text`; 0 when there is none.
int statusOf(const std::string& text);

}  // namespace relay_test
