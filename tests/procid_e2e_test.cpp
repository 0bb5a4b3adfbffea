// The whole program with curl as the client: copies of the curl binary under
// different names ask the proxy for the same thing; only a file name with
// the word gets through to the upstream.

#include "procid_support.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace procid_test;
using namespace std::chrono_literals;

const char* const token = "e2e-token";
const std::string upstreamBody = "upstream ok\n";

// A plain HTTP/1.1 upstream answering 200 to every request, on as many
// keep-alive connections as it is given. `onRequest` runs before each answer.
class Upstream {
public:
    explicit Upstream(std::function<void()> onRequest) : onRequest_(std::move(onRequest)) {
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;
    ~Upstream() {
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : connections_)
            t.join();
    }
    std::uint16_t port() const { return portOf(listener_.get()); }
    int requests() const { return requests_; }

private:
    void acceptLoop() {
        while (!stopping_) {
            const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
                pending.erase(0, end + 4);
                ++requests_;
                if (onRequest_)
                    onRequest_();
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                          std::to_string(upstreamBody.size()) + "\r\n\r\n" + upstreamBody;
                if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0)
                    break;
            }
        }
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
        ::close(fd);
    }

    std::function<void()> onRequest_;
    Fd listener_ = listenOn();
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// Runs a program and returns what it wrote to standard output.
std::string output(const fs::path& program, const std::vector<std::string>& args) {
    int pipeFds[2];
    require(::pipe2(pipeFds, O_CLOEXEC) == 0, "pipe");
    Fd readEnd(pipeFds[0]);
    Child child;
    {
        Fd writeEnd(pipeFds[1]);
        child = spawn(program, args, {.output = writeEnd.get()});
    }
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    child.wait();
    return text;
}

class ProcidEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        const char* proxy = std::getenv("PROXY_BIN");
        if (proxy == nullptr || *proxy == '\0')
            GTEST_SKIP() << "PROXY_BIN is not set";
        curl_ = findProgram("curl");
        if (curl_.empty())
            GTEST_SKIP() << "curl is not installed";
        // The relay fixture also fails the test on a sanitizer report in
        // the program's log.
        proxy_.emplace("http://127.0.0.1:" + std::to_string(upstream_.port()) + "/base",
                       std::vector<std::string>{}, token);
        port_ = proxy_->port();
    }

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Each transfer prints its body, then "|status|new connections".
    std::string fetch(const fs::path& client, const std::vector<std::string>& urls,
                      const std::string& tag = token) {
        std::vector<std::string> args{"-k", "-s", "-H", "X-Asset-Tag: " + tag, "-w", "|%{http_code}|%{num_connects}\n"};
        args.insert(args.end(), urls.begin(), urls.end());
        return output(client, args);
    }

    fs::path clientNamed(const std::string& relative) { return copyProgram(curl_, dir_.path() / relative); }

    TempDir dir_;
    fs::path curl_;
    std::function<void()> onUpstreamRequest_;
    Upstream upstream_{[this] {
        if (onUpstreamRequest_)
            std::exchange(onUpstreamRequest_, nullptr)();
    }};
    std::uint16_t port_ = 0;
    std::optional<relay_test::Relay> proxy_;
};

TEST_F(ProcidEndToEnd, OnlyAClientNamedWithTheWordReachesTheUpstream) {
    const struct {
        const char* name;
        std::string expected;
    } cases[] = {
        {"QuorvanTelix-client", upstreamBody + "|200|1\n"},
        {"curl", "Forbidden Process\n|403|1\n"},
        {"quorvantelix/client", "Forbidden Process\n|403|1\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fetch(clientNamed(c.name), {url("/x?q=1")}), c.expected) << c.name;
    EXPECT_EQ(upstream_.requests(), 1);
}

TEST_F(ProcidEndToEnd, TheTokenIsCheckedFirst) {
    EXPECT_EQ(fetch(clientNamed("QuorvanTelix-client"), {url("/x")}, "wrong"), "Forbidden\n|403|1\n");
    EXPECT_EQ(fetch(clientNamed("curl"), {url("/x")}, "wrong"), "Forbidden\n|403|1\n");
}

// Two requests on one connection: the executable is renamed while the first
// is at the upstream, and the second request is refused.
TEST_F(ProcidEndToEnd, EveryRequestOnAKeepAliveConnectionIsChecked) {
    const fs::path client = clientNamed("QuorvanTelix-client");
    onUpstreamRequest_ = [&] { fs::rename(client, dir_.path() / "renamed"); };
    EXPECT_EQ(fetch(client, {url("/first"), url("/second")}),
              upstreamBody + "|200|1\n" + "Forbidden Process\n|403|0\n");
    EXPECT_EQ(upstream_.requests(), 1);
}

}  // namespace
