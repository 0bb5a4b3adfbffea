#pragma once
// Helpers for tests that put real processes at the client end of a loopback
// connection: temporary folders, copies of programs under chosen names,
// sockets handed to child processes, and children that are always reaped.

#include "procid/connection.hpp"
#include "support/relay_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace procid_test {

namespace fs = std::filesystem;

using relay_test::require;
using relay_test::TempDir;
using relay_test::Fd;

// A program found on PATH, or empty.
inline fs::path findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// Copies an executable to `to` (creating its folders) and returns `to`.
inline fs::path copyProgram(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return to;
}

inline sockaddr_in loopback4(const char* address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
}

inline procid::Endpoint4 endpointOf(const sockaddr_in& sa) {
    procid::Endpoint4 endpoint;
    std::memcpy(endpoint.address.data(), &sa.sin_addr, 4);
    endpoint.port = ntohs(sa.sin_port);
    return endpoint;
}

// A TCP listener on `address`, port chosen by the system unless given.
inline Fd listenOn(const char* address = "127.0.0.1", std::uint16_t port = 0) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    require(fd.get() >= 0, "socket");
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in sa = loopback4(address, port);
    require(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0, "bind");
    require(::listen(fd.get(), 64) == 0, "listen");
    return fd;
}

inline sockaddr_in localAddress(int fd) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    require(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0, "getsockname");
    return sa;
}

inline sockaddr_in peerAddress(int fd) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    require(::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0, "getpeername");
    return sa;
}

inline std::uint16_t portOf(int fd) {
    return ntohs(localAddress(fd).sin_port);
}

// A client socket connected to 127.0.0.1:port. It is left inheritable, so
// that a child started next holds it too. With `mapped`, the socket is IPv6
// and connects to ::ffff:127.0.0.1.
inline Fd connectTo(std::uint16_t port, bool mapped = false) {
    if (!mapped) {
        Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
        require(fd.get() >= 0, "socket");
        const sockaddr_in sa = loopback4("127.0.0.1", port);
        require(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0, "connect");
        return fd;
    }
    Fd fd(::socket(AF_INET6, SOCK_STREAM, 0));
    require(fd.get() >= 0, "socket6");
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa.sin6_addr);
    require(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0, "connect6");
    return fd;
}

// The accepted side of the next connection, and that connection as the
// server sees it.
inline std::pair<Fd, procid::Connection> acceptOne(int listener) {
    Fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    require(fd.get() >= 0, "accept");
    return {std::move(fd), procid::Connection{endpointOf(peerAddress(fd.get())), endpointOf(localAddress(fd.get()))}};
}

// A child process, killed and reaped when the object goes.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&& other) noexcept {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        return *this;
    }
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    // Waits for a normal end; the exit status, or -1.
    int wait() {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// Where a child's standard input and output go; -1 leaves them as they are.
struct Redirect {
    int input = -1;
    int output = -1;
};

// Starts `program` with `args`; descriptors not marked close-on-exec are
// inherited.
inline Child spawn(const fs::path& program, const std::vector<std::string>& args, Redirect redirect = {}) {
    std::vector<char*> argv;
    std::string name = program.filename().string();
    argv.push_back(name.data());
    std::vector<std::string> copies = args;
    for (std::string& arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (redirect.input >= 0)
        posix_spawn_file_actions_adddup2(&actions, redirect.input, STDIN_FILENO);
    if (redirect.output >= 0)
        posix_spawn_file_actions_adddup2(&actions, redirect.output, STDOUT_FILENO);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    require(error == 0, "posix_spawn");
    return Child(pid);
}

// A copy of sleep under `name`: a process whose executable path is known,
// holding whatever inheritable sockets exist when it starts.
inline Child startHolder(const fs::path& program) {
    return spawn(program, {"600"});
}

inline fs::path sleepProgram() {
    return findProgram("sleep");
}

}  // namespace procid_test
