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
    std::string readAll(std::chrono::milliseconds limit = 10s) { return readUntil(std::string(1, '\0') + "never", limit); }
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

// The status code of the first answer in `text`; 0 when there is none.
int statusOf(const std::string& text);

}  // namespace relay_test
