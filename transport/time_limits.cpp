/*
 * Times a TLS handshake between two curl callbacks: the context hook starts a timer, the
 * pre-request hook stops it, and `expired_` runs if the limit passes first. The handle keeps a
 * plain pointer to this object, which must outlive its transfers.
 */
#include "transport/time_limits.hpp"

#include "transport/curl_handles.hpp"

namespace transport {

HandshakeDeadline::HandshakeDeadline(const boost::asio::any_io_executor& executor,
                                     std::chrono::milliseconds limit, std::function<void()> expired)
    : timer_(executor), limit_(limit), expired_(std::move(expired)) {}

HandshakeDeadline::~HandshakeDeadline() {
    // Cancelling cannot recall a wait that has already completed and whose handler is queued; the
    // expired token makes that handler return before it touches the object.
    alive_.reset();
    timer_.cancel();
}

void HandshakeDeadline::install(CURL* easy, RequestStarts requestStarts) {
    requestStarts_ = std::move(requestStarts);
    // Curl calls the context hook for TLS connections only, so plain HTTP
    // upstreams never start the clock.
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &HandshakeDeadline::onTlsContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &HandshakeDeadline::onPrerequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
}

void HandshakeDeadline::stop() { timer_.cancel(); }

void HandshakeDeadline::start() {
    // Setting the expiry cancels a wait still pending, so a second start gets the full limit
    // afresh.
    timer_.expires_after(limit_);
    std::weak_ptr<bool> alive = alive_;
    timer_.async_wait([this, alive](boost::system::error_code ec) {
        if (ec || alive.expired()) return;
        expired_();
    });
}

// Called from curl: guarded, and a handshake that cannot be timed is not
// started.
CURLcode HandshakeDeadline::onTlsContext(CURL*, void*, void* self) {
    return guardCallback([&] {
        static_cast<HandshakeDeadline*>(self)->start();
        return CURLE_OK;
    }, CURLE_ABORTED_BY_CALLBACK);
}

int HandshakeDeadline::onPrerequest(void* selfp, char*, char* localIp, int, int localPort) {
    auto* self = static_cast<HandshakeDeadline*>(selfp);
    return guardCallback([&] {
        // Harmless where no handshake was timed, as on a reused connection.
        self->stop();
        if (self->requestStarts_) self->requestStarts_(localIp, localPort);
        return CURL_PREREQFUNC_OK;
    }, CURL_PREREQFUNC_ABORT);
}

}  // namespace transport
