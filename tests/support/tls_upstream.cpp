/*
 * Runs a TLS server on a loopback port, with one thread accepting and one more for each
 * connection. serve does the handshake, then gives the handler a TlsConn that borrows the
 * connection's SSL and write buffer, so it must not outlive the handler. Writes gather in that
 * buffer until flush passes them to the socket, which lets a test tell bytes written from bytes
 * sent. The sessions option decides how tickets and resumption behave from one connection to the
 * next.
 */
#include "support/tls_upstream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace relay_test {

// What follows the head stays in pending_ for the next readHead or relayTo: "GET /
// HTTP/1.1\r\n\r\nabc" returns 18 bytes and keeps "abc". An end, error or timeout before the empty
// line gives "".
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
    if (SSL_write(ssl_, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size())) return false;
    // Counts plain bytes, without TLS overhead; they reach the shared total only when flush
    // succeeds.
    unflushed_ += data.size();
    return true;
}

bool TlsConn::flush() {
    if (BIO_flush(out_) != 1) return false;
    if (flushed_) *flushed_ += unflushed_;
    unflushed_ = 0;
    return true;
}

// The BIO below the buffer is the socket's, so this counts encrypted bytes, handshake included,
// and leaves out those still buffered.
std::uint64_t TlsConn::bytesOnTheWire() const { return BIO_number_written(BIO_next(out_)); }

// Each call only queues its message, and the SSL_do_handshake after it writes it out; the final
// flush moves both past the buffer. Both messages exist only in TLS 1.3, so an older connection
// gives false.
bool TlsConn::sendTlsMessages() {
    // One at a time: a key update waits for no ticket still to go.
    return SSL_new_session_ticket(ssl_) == 1 && SSL_do_handshake(ssl_) == 1 &&
           SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) == 1 && SSL_do_handshake(ssl_) == 1 && flush();
}

void TlsConn::relayTo(std::uint16_t port) {
    Fd far = connectLoopback(port);
    // These bytes were already taken off the TLS connection by readHead, so they must go ahead of
    // anything read below.
    if (!pending_.empty() && ::send(far.get(), pending_.data(), pending_.size(), MSG_NOSIGNAL) <= 0) return;
    pending_.clear();
    pollfd ends[2] = {{SSL_get_rfd(ssl_), POLLIN, 0}, {far.get(), POLLIN, 0}};
    char buffer[16384];
    for (;;) {
        // Bytes TLS already holds show on no socket.
        if (SSL_pending(ssl_) == 0 && ::poll(ends, 2, -1) <= 0) return;
        // Any event leads to a read, so a hang-up or error shows up as a result of 0 or less and
        // ends the tunnel.
        if (SSL_pending(ssl_) > 0 || ends[0].revents != 0) {
            int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n <= 0) return;
            for (int sent = 0; sent < n;) {
                ssize_t w = ::send(far.get(), buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (w <= 0) return;
                sent += static_cast<int>(w);
            }
        }
        if (ends[1].revents != 0) {
            ssize_t n = ::recv(far.get(), buffer, sizeof buffer, 0);
            // n is tested first, since a negative one would become a huge length. Each piece is
            // flushed at once, or a short answer would sit in the buffer while the client waits.
            if (n <= 0 || !write(std::string_view(buffer, static_cast<std::size_t>(n))) || !flush()) return;
        }
        // A pass that skips poll would otherwise see the last pass's events and could block in
        // recv with nothing to read.
        ends[0].revents = ends[1].revents = 0;
    }
}

namespace {

// h2 when the client offers it, else http/1.1 when it does.
int selectHttp2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
                unsigned offeredLength, void*) {
    static const unsigned char preferred[] = "\x02h2\x08http/1.1";
    unsigned char* selected = nullptr;
    // The server's list is given first and so sets the preference: a client offering http/1.1,
    // then h2 gets h2. With no name in common the handshake goes on without ALPN.
    if (SSL_select_next_proto(&selected, outLength, preferred, sizeof preferred - 1, offered, offeredLength) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TlsUpstreamServer::TlsUpstreamServer(const TestCa& ca, Handler handler, TlsServerOptions options)
    : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free),
      sessions_(options.sessions),
      listener_(listenLoopback()),
      handler_(std::move(handler)) {
    require(SSL_CTX_use_certificate_chain_file(ctx_.get(), ca.certFile().c_str()) == 1 &&
                SSL_CTX_use_PrivateKey_file(ctx_.get(), ca.keyFile().c_str(), SSL_FILETYPE_PEM) == 1,
            "loading the upstream's certificate");
    if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx_.get(), options.maxVersion);
    if (options.sessions == ServerSessions::oneTicket) SSL_CTX_set_num_tickets(ctx_.get(), 1);
    if (options.selectsHttp2) SSL_CTX_set_alpn_select_cb(ctx_.get(), selectHttp2, nullptr);
    port_ = portOf(listener_.get());
    // Started last, because the thread uses the context, listener and handler set up above.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsUpstreamServer::~TlsUpstreamServer() {
    // Set before the shutdown wakes accept, so that the acceptor sees it and returns. Only the
    // acceptor adds workers, so once it is joined the list is final; the joins then wait for
    // handlers still running.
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
        // Numbers connections from 0; serve uses the number to tell the first from later ones.
        const int index = accepted_++;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd, index] { serve(Fd(fd), index); });
    }
}

void TlsUpstreamServer::serve(Fd fd, int index) {
    // A relay that stops talking ends the handler instead of hanging the test.
    timeval limit{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
    // Reads straight from the socket; writes wait in a buffer until flushed
    // (the handshake flushes its own).
    BIO* in = BIO_new_socket(fd.get(), BIO_NOCLOSE);
    BIO* out = BIO_new(BIO_f_buffer());
    BIO_set_write_buffer_size(out, 1 << 16);
    // Neither socket BIO closes the descriptor, which `fd` owns; `ssl` is declared after it and so
    // is freed first.
    BIO_push(out, BIO_new_socket(fd.get(), BIO_NOCLOSE));
    SSL_set_bio(ssl.get(), in, out);  // owned by the SSL from here on
    // The first connection gets the single ticket set on the context and later ones get none, so a
    // client can only resume from the first.
    if (sessions_ == ServerSessions::oneTicket && index > 0) SSL_set_num_tickets(ssl.get(), 0);
    // A session is taken back only within the context it was issued in.
    if (sessions_ == ServerSessions::declined)
        SSL_set_session_id_context(ssl.get(), reinterpret_cast<const unsigned char*>(&index), sizeof index);
    // A failed handshake still counts as accepted, but its handler does not run.
    if (SSL_accept(ssl.get()) != 1) return;
    if (SSL_session_reused(ssl.get()) == 1) ++resumed_;
    TlsConn conn(ssl.get(), out, &flushed_);
    handler_(conn);
}

}  // namespace relay_test
