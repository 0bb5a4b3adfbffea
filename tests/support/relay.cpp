/*
 * Starts the relay as a child process on a free port, waits until it accepts connections, and at
 * the end stops it before searching its log for sanitizer reports; helpers build URLs and raw
 * request heads.
 */
#include "support/relay.hpp"

#include "support/sanitizer.hpp"
#include "support/sockets.hpp"

#include <cstdlib>

namespace relay_test {

Relay::Relay(const std::string& target, const std::vector<std::string>& env, const std::string& token,
             const std::string& shellSetup) {
    const char* bin = std::getenv("PROXY_BIN");
    require(bin != nullptr, "PROXY_BIN");
    port_ = freePort();
    log_ = dir_ / "relay.log";
    std::vector<std::string> args{target, token, std::to_string(port_)};
    if (shellSetup.empty()) {
        child_ = spawn(bin, args, Redirect{{}, {}, log_}, env);
    } else {
        // The shell takes `bin` as $0 and the target, token and port as "$@", so none of them
        // needs quoting; exec keeps the shell's process id, so child_ still refers to the relay.
        std::vector<std::string> all{"-c", shellSetup + "; exec \"$0\" \"$@\"", bin};
        all.insert(all.end(), args.begin(), args.end());
        child_ = spawn("/bin/sh", all, Redirect{{}, {}, log_}, env);
    }
    require(waitForPort(port_), "relay start-up");
}

Relay::~Relay() {
    child_.stop();
    expectNoSanitizerReport(log(), "the relay");
}

std::string Relay::url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

std::string Relay::log() const { return readFile(log_); }

std::string Relay::logWith(const std::string& text, std::chrono::milliseconds limit) const {
    return readFileWith(log_, text, limit);
}

std::string localUrl(std::uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Each line in `headers` must bring its own \r\n, since the last \r\n added here is the empty line
// that ends the head.
std::string withToken(const std::string& line, const std::string& headers) {
    return line + "\r\nHost: x\r\nX-Asset-Tag: " + Relay::kToken + "\r\n" + headers + "\r\n";
}

}  // namespace relay_test
