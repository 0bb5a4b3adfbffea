#pragma once
// The relay program under test, started on a free loopback port with its
// log going to a file.

#include "support/basics.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace relay_test {

// The program under test, started as `PROXY_BIN <target> <token> <port>`.
// Its end fails the running test when its log holds a sanitizer report.
class Relay {
public:
    static constexpr const char* kToken = "relay-test-token";

    // `shellSetup`, when given, runs in a shell before the program (to
    // lower its limits, say).
    explicit Relay(const std::string& target, const std::vector<std::string>& env = {},
                   const std::string& token = kToken, const std::string& shellSetup = {});
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    ~Relay();
    std::uint16_t port() const { return port_; }
    // The program's process (a shell's, which it replaces, when `shellSetup` is given).
    pid_t pid() const { return child_.pid(); }
    std::string url(const std::string& path = "/") const;
    std::string log() const;
    // The log once it holds `text` (a line may follow the event that the
    // test saw first), or as it is after `limit`.
    std::string logWith(const std::string& text, std::chrono::milliseconds limit = 5s) const;

private:
    TempDir dir_;
    fs::path log_;
    std::uint16_t port_ = 0;
    Child child_;
};

// A plain-HTTP target URL on a loopback port (an upstream of the test's).
std::string localUrl(std::uint16_t port, const std::string& path = "/p");

// A request head carrying the access token, for a client that writes its
// bytes itself: the request line, Host, X-Asset-Tag, `headers` (whole lines).
std::string withToken(const std::string& line, const std::string& headers = "");

}  // namespace relay_test
