#pragma once
// A raw upstream over TLS, for what nginx cannot show: handlers read and
// write plain bytes, decide when what they wrote leaves (several TLS
// records in one piece), and send TLS's own messages between answers.

#include "support/basics.hpp"
#include "support/sockets.hpp"
#include "support/test_ca.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace relay_test {

// One accepted connection of TlsUpstreamServer, its handshake done.
class TlsConn {
public:
    TlsConn(SSL* ssl, BIO* out, std::atomic<std::uint64_t>* flushed = nullptr)
        : ssl_(ssl), out_(out), flushed_(flushed) {}
    // The request head up to and including the empty line; "" at the end.
    std::string readHead();
    // One TLS record of its own, held until flush().
    bool write(std::string_view data);
    bool flush();
    // The bytes this connection has put on the wire so far, TLS's own (the
    // handshake's, its messages) included. For the handler's own thread.
    std::uint64_t bytesOnTheWire() const;
    // A new session ticket and a key update (TLS 1.3 messages that carry no
    // data), sent at once.
    bool sendTlsMessages();
    // Connects to a loopback `port` and copies bytes both ways, what was read
    // ahead first, until either side closes: TLS ends here and the bytes go
    // on in plain TCP (a TLS front for a plain test server).
    void relayTo(std::uint16_t port);

private:
    SSL* ssl_;
    BIO* out_;  // the buffer in front of the socket
    std::atomic<std::uint64_t>* flushed_;
    std::uint64_t unflushed_ = 0;  // written, not flushed yet
    std::string pending_;
};

// What a TlsUpstreamServer does with sessions.
enum class ServerSessions {
    // Issued after every handshake (TLS 1.3: two tickets after a full
    // handshake, one after a resumed one) and taken back.
    resumed,
    // TLS 1.3: one ticket, after the first connection's handshake alone;
    // taken back. (A TLS 1.2 server issues none on a resumed handshake
    // anyway.)
    oneTicket,
    // Issued, never taken back: each connection is a session context of its
    // own, so each handshake is a full one.
    declined,
};

// How a TlsUpstreamServer negotiates; by default as OpenSSL's server does
// (TLS 1.3, sessions resumed), without ALPN.
struct TlsServerOptions {
    int maxVersion = 0;  // TLS1_2_VERSION: TLS 1.2 at most; 0: up to TLS 1.3
    ServerSessions sessions = ServerSessions::resumed;
    bool selectsHttp2 = false;  // ALPN: h2 when offered, else http/1.1; false: no ALPN
};

// A loopback TLS server with the CA's server certificate that runs
// `handler` on a thread of its own for each connection whose handshake
// succeeds; counts the connections accepted, and the handshakes that
// resumed a session.
class TlsUpstreamServer {
public:
    using Handler = std::function<void(TlsConn&)>;

    TlsUpstreamServer(const TestCa& ca, Handler handler, TlsServerOptions options = {});
    ~TlsUpstreamServer();
    std::uint16_t port() const { return port_; }
    int connections() const { return accepted_; }
    // Counted before the connection's handler runs.
    int resumed() const { return resumed_; }
    // The bytes its handlers have written and flushed, over all connections
    // (what a TLS front has passed on, for one).
    std::uint64_t bytesFlushed() const { return flushed_; }

private:
    void acceptLoop();
    void serve(Fd fd, int index);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
    ServerSessions sessions_;
    Fd listener_;
    Handler handler_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> resumed_{0};
    std::atomic<std::uint64_t> flushed_{0};
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace relay_test
