#pragma once
// A time limit on the TLS handshake of each new upstream connection. Curl's
// own connect timeout covers the whole connection set-up; this one starts
// when the handshake starts.

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace transport {

class HandshakeDeadline {
public:
    // `expired` runs from the event loop when a handshake outlasts `limit`.
    HandshakeDeadline(const boost::asio::any_io_executor& executor, std::chrono::milliseconds limit,
                      std::function<void()> expired);
    ~HandshakeDeadline();
    HandshakeDeadline(const HandshakeDeadline&) = delete;
    HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;

    // Hooks the handle: the handshake starts when curl sets up the TLS
    // context and is over once the request may be sent. `requestStarts`,
    // when given, hears that moment too, with the local end of the
    // connection the request goes out on.
    using RequestStarts = std::function<void(std::string_view localIp, int localPort)>;
    void install(CURL* easy, RequestStarts requestStarts = {});
    void stop();

private:
    static CURLcode onTlsContext(CURL* easy, void* tlsContext, void* self);
    static int onPrerequest(void* self, char* remoteIp, char* localIp, int remotePort, int localPort);
    void start();

    boost::asio::steady_timer timer_;
    std::chrono::milliseconds limit_;
    std::function<void()> expired_;
    RequestStarts requestStarts_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace transport
