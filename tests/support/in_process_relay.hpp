#pragma once
// The relay's server and reverse proxy run inside the test's own process,
// for what the program cannot be told from outside: HTTP/2 with prior
// knowledge, other transport settings (a short idle time, a short connect
// limit). No gate: every request is relayed.

#include "support/basics.hpp"
#include "support/files.hpp"
#include "support/test_ca.hpp"
#include "transport/settings.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace relay {
class ReverseProxy;
}

namespace relay_test {

// The relay on an event loop thread of its own, toward
// http://127.0.0.1:<upstream>/p (in HTTP/2 from the first byte unless
// `priorKnowledge` is false), or the https one whose certificate `ca`
// issued.
class InProcessRelay {
public:
    explicit InProcessRelay(std::uint16_t upstream, const TestCa* ca = nullptr,
                            transport::TransportSettings settings = {}, bool priorKnowledge = true);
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

// The log of the relay running in this process: standard error goes to a
// file while the test runs (ctest runs each test in a process of its own),
// and is echoed at the end.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return readFile(file_); }
    // The log once it holds `what` (its writer is a thread of its own).
    std::string with(const std::string& what, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return readFileWith(file_, what, limit);
    }

private:
    TempDir dir_;
    fs::path file_ = dir_ / "log";
    int saved_;
};

}  // namespace relay_test
