#include "support/sockets.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace relay_test {

namespace {

// A test writes to connections the relay may have closed (a refusal, say):
// such a write fails, as it would for any client, instead of ending the
// test process.
[[maybe_unused]] const bool brokenPipesFail = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

}  // namespace

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

sockaddr_in loopback(std::uint16_t port, const char* address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    require(::inet_pton(AF_INET, address, &sa.sin_addr) == 1, std::string("parsing ") + address);
    return sa;
}

Fd listenLoopback(std::uint16_t port, const char* address) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    require(fd.get() >= 0, "socket");
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa = loopback(port, address);
    require(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "bind");
    require(::listen(fd.get(), 64) == 0, "listen");
    return fd;
}

sockaddr_in localAddress(int fd) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    require(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0, "getsockname");
    return sa;
}

sockaddr_in peerAddress(int fd) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    require(::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0, "getpeername");
    return sa;
}

std::uint16_t portOf(int fd) { return ntohs(localAddress(fd).sin_port); }

Fd connectLoopback(std::uint16_t port, ConnectOptions options) {
    const int type = SOCK_STREAM | (options.inheritable ? 0 : SOCK_CLOEXEC);
    if (!options.mapped) {
        Fd fd(::socket(AF_INET, type, 0));
        require(fd.get() >= 0, "socket");
        sockaddr_in sa = loopback(port);
        require(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "connect");
        return fd;
    }
    Fd fd(::socket(AF_INET6, type, 0));
    require(fd.get() >= 0, "socket6");
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa.sin6_addr);
    require(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "connect6");
    return fd;
}

namespace {

// The lowest port the kernel hands out by itself (to connections that do
// not bind, and to a bind to port 0).
int lowestEphemeralPort() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return range >> low ? low : 0;
}

bool bindable(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa = loopback(port);
    return fd.get() >= 0 && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

}  // namespace

// The port is free now, and its user binds it a moment later: one the
// kernel picks itself could be handed meanwhile to a connection another
// test makes (they run side by side), and the bind then fails. So it comes
// from below the kernel's own range, at random, where only another test's
// pick could meet it.
std::uint16_t freePort() {
    static std::mt19937 random(std::random_device{}());
    const int low = lowestEphemeralPort();
    if (low > 12000) {
        std::uniform_int_distribution<int> pick(10000, low - 1);
        for (int tries = 0; tries < 100; ++tries)
            if (const auto port = static_cast<std::uint16_t>(pick(random)); bindable(port)) return port;
    }
    Fd fd = listenLoopback();
    return portOf(fd.get());
}

bool canConnect(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = loopback(port);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool waitForPort(std::uint16_t port, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (canConnect(port)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::vector<Established> connectionsTo(std::uint16_t port) {
    std::string command = "ss -Htn state established '( dport = :" + std::to_string(port) + " )'";
    std::vector<Established> found;
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return found;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out)) {
        std::istringstream line(buffer);
        int received = 0;
        Established e;
        std::string local;
        if (!(line >> received >> e.unacknowledged >> local)) continue;
        e.localPort = static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1)));
        found.push_back(e);
    }
    ::pclose(out);
    return found;
}

int establishedTo(std::uint16_t port) { return static_cast<int>(connectionsTo(port).size()); }

}  // namespace relay_test
