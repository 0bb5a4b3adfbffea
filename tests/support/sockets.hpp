#pragma once
// Loopback sockets: descriptors that close themselves, listeners on free
// ports, and waiting for a server to come up.

#include "support/basics.hpp"

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <utility>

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

sockaddr_in loopback(std::uint16_t port);
Fd listenLoopback(std::uint16_t port = 0);
std::uint16_t portOf(int fd);
// A loopback port that was free a moment ago.
std::uint16_t freePort();
bool canConnect(std::uint16_t port);
bool waitForPort(std::uint16_t port, std::chrono::milliseconds limit = 10s);

}  // namespace relay_test
