#pragma once
// A raw connection to an upstream, set up by curl (name resolution, proxy
// tunnel, TLS with the same checks as every transfer) and then handed over
// for bytes to be sent and received as they are: the way an upgraded
// protocol reaches its upstream. Always HTTP/1.1.

#include "net/curl_handles.hpp"
#include "net/curl_multi.hpp"
#include "net/handshake_deadline.hpp"
#include "net/transport_settings.hpp"
#include "net/wakeup.hpp"

#include <boost/asio/buffer.hpp>

#include <optional>
#include <string>

namespace net {

class UpstreamConnection {
public:
    UpstreamConnection(CurlMulti& multi, const TransportSettings& settings);
    ~UpstreamConnection();
    UpstreamConnection(const UpstreamConnection&) = delete;
    UpstreamConnection& operator=(const UpstreamConnection&) = delete;

    // Connects to the origin of `url`; the failure's description otherwise.
    asio::awaitable<std::optional<std::string>> connect(const std::string& url, const std::string& proxy);

    // Sends all of `data`.
    asio::awaitable<error_code> send(asio::const_buffer data);
    // Receives what is there, waiting for at least one byte; 0 bytes without
    // an error means the upstream closed the connection.
    asio::awaitable<std::size_t> receive(asio::mutable_buffer into, error_code& ec);

private:
    CurlMulti& multi_;
    const TransportSettings& settings_;
    CurlEasyPtr easy_;
    HandshakeDeadline deadline_;
    Wakeup connected_;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    bool added_ = false;
    bool finished_ = false;
    std::optional<std::string> failure_;
    curl_socket_t socket_ = CURL_SOCKET_BAD;
};

// error_code values for curl's result codes.
const boost::system::error_category& curlCategory();

}  // namespace net
