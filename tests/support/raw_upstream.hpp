#pragma once
// Raw upstreams for what nginx cannot show: loopback servers whose handlers
// read and write plain bytes, one that records every request, and helpers
// for reading raw heads.

#include "support/basics.hpp"
#include "support/sockets.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace relay_test {

// One accepted connection of RawUpstream, read and written in plain bytes.
class Conn {
public:
    explicit Conn(Fd fd) : fd_(std::move(fd)) {}

    // The request head up to and including the empty line; "" at the end.
    std::string readHead();
    // Exactly `n` bytes, or fewer when the peer closes.
    std::string readExact(std::size_t n);
    std::string readLine();
    // Some bytes as they come; "" once the peer closed.
    std::string readSome();
    // The body of a request with this head: Content-Length or chunked,
    // passed piece by piece to `sink`.
    void readBody(const std::string& head, const std::function<void(std::string_view)>& sink);
    bool write(std::string_view data);
    // Whether the peer closed within `limit` (reads and drops what comes).
    bool waitClosed(std::chrono::milliseconds limit);
    // Whether bytes (or the peer's end) wait to be read, without waiting.
    bool hasInput();
    // Connects to a loopback `port` and copies bytes both ways, what was read
    // ahead first, until either side closes: a tunnel's far end.
    void relayTo(std::uint16_t port);
    void close() { fd_.reset(); }

private:
    bool fill();
    Fd fd_;
    std::string pending_;
};

// A loopback server that runs `handler` on a thread of its own for each
// connection; counts the connections accepted.
class RawUpstream {
public:
    using Handler = std::function<void(Conn&)>;

    explicit RawUpstream(Handler handler, std::uint16_t port = 0);
    ~RawUpstream();
    std::uint16_t port() const { return port_; }
    int connections() const { return accepted_; }

private:
    void acceptLoop();
    Fd listener_;
    Handler handler_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A header's value in a raw head ("" when absent); names compare without case.
std::string headerValue(const std::string& head, const std::string& name);
bool hasHeader(const std::string& head, const std::string& name);
std::string requestLine(const std::string& head);

// Sends a complete answer on `conn`.
bool respond(Conn& conn, int status, const std::string& headers, const std::string& body);

// An upstream that answers "?case=N" with `answers[N]`, sent at once, then
// closes; anything else gets a plain 200 "fine" on a kept-alive connection.
class ScriptedUpstream {
public:
    explicit ScriptedUpstream(std::vector<std::string> answers);
    std::uint16_t port() const { return raw_.port(); }

private:
    void serve(Conn& conn);
    std::vector<std::string> answers_;
    RawUpstream raw_;  // last: its threads use the member above
};

// An upstream that answers every request on a kept-alive connection with
// 200 and kBody, keeping each request head, and the SHA-256 of each body in
// the answer's X-Body-Sha256. `beforeAnswer`, when given, runs once the
// request is recorded and before it is answered (on the connection's
// thread), for tests that change the world while a request is upstream.
class RecordingUpstream {
public:
    static constexpr const char* kBody = "ok";

    explicit RecordingUpstream(std::function<void()> beforeAnswer = {});
    std::uint16_t port() const { return raw_.port(); }
    int connections() const { return raw_.connections(); }
    std::vector<std::string> heads() const;
    std::string lastHead() const;

private:
    void serve(Conn& conn);
    std::function<void()> beforeAnswer_;
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    RawUpstream raw_;  // last: its threads use the members above
};

}  // namespace relay_test
