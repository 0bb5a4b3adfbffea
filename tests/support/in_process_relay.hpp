#pragma once
// The relay's server and reverse proxy run inside the test's own process,
// for what the program cannot be told from outside: HTTP/2 with prior
// knowledge, other transport settings (a short idle time, a short connect
// limit). No gate: every request is relayed.

#include "support/basics.hpp"
#include "support/test_ca.hpp"
#include "transport/settings.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

namespace relay {
class ReverseProxy;
}

namespace relay_test {

// The relay on an event loop thread of its own, toward
// http://127.0.0.1:<upstream>/p (in HTTP/2 from the first byte), or the
// https one whose certificate `ca` issued.
class InProcessRelay {
public:
    explicit InProcessRelay(std::uint16_t upstream, const TestCa* ca = nullptr,
                            transport::TransportSettings settings = {});
    ~InProcessRelay();
    InProcessRelay(const InProcessRelay&) = delete;
    InProcessRelay& operator=(const InProcessRelay&) = delete;
    std::uint16_t port() const { return port_; }

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::ssl::context> tls_;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::unique_ptr<relay::ReverseProxy> proxy_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace relay_test
