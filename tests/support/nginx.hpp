#pragma once
// nginx as the relay's upstream, with an access log that records what the
// relay sent.

#include "support/basics.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace relay_test {

// nginx on a free loopback port, serving `root`; `serverExtra` is added to
// the server block (e.g. TLS or auth_basic), `listenExtra` to its listen
// line ("ssl http2"). The access log records the protocol and connection.
class Nginx {
public:
    Nginx(const fs::path& root, const std::string& listenExtra = "", const std::string& serverExtra = "");
    std::uint16_t port() const { return port_; }
    const fs::path& dir() const { return dir_.path(); }
    std::string accessLog() const;
    // The access log once it holds `text` (nginx may log a request just
    // after its answer went out), or as it is after `limit`.
    std::string accessLogWith(const std::string& text, std::chrono::milliseconds limit = 5s) const;

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    Child child_;
};

}  // namespace relay_test
