#pragma once
// Loopback sockets: descriptors that close themselves, listeners on free
// ports, client connections, and waiting for a server to come up.

#include "support/basics.hpp"

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace relay_test {

// An owned file descriptor (a socket or a pipe end), closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset();

private:
    int fd_;
};

// `address` is any of 127.0.0.0/8: tests that need sockets which share a
// port but not an address use 127.0.0.2 and up.
sockaddr_in loopback(std::uint16_t port, const char* address = "127.0.0.1");
Fd listenLoopback(std::uint16_t port = 0, const char* address = "127.0.0.1");
sockaddr_in localAddress(int fd);
sockaddr_in peerAddress(int fd);
std::uint16_t portOf(int fd);

struct ConnectOptions {
    // Kept across exec, so that a process started next holds it too.
    bool inheritable = false;
    // An IPv6 socket that reaches 127.0.0.1 as ::ffff:127.0.0.1.
    bool mapped = false;
};
// A client socket connected to 127.0.0.1:port.
Fd connectLoopback(std::uint16_t port, ConnectOptions options = {});
// A loopback port that was free a moment ago.
std::uint16_t freePort();
bool canConnect(std::uint16_t port);
bool waitForPort(std::uint16_t port, std::chrono::milliseconds limit = 10s);
// Established connections to `port` on this machine (ss): each one's local
// port and the bytes it sent that wait to be acknowledged (its send queue).
struct Established {
    std::uint16_t localPort = 0;
    int unacknowledged = 0;
};
std::vector<Established> connectionsTo(std::uint16_t port);
// How many there are.
int establishedTo(std::uint16_t port);

}  // namespace relay_test
