// The program from the outside: start-up failures, the TLS listener, the
// plain-HTTP answer, limits, persistent connections, the gate's refusals
// byte for byte, and what reaches the log.

#include "support/curl_client.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/raw_upstream.hpp"
#include "support/relay.hpp"
#include "support/sanitizer.hpp"
#include "support/sockets.hpp"
#include "support/tls_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace relay_test;

const char* proxyBin() {
    const char* bin = std::getenv("PROXY_BIN");
    return bin ? bin : "";
}

struct Outcome {
    int status;
    std::string log;
};

// Runs the program to its end (start-up failures end it at once).
Outcome runProgram(const std::vector<std::string>& args) {
    TempDir dir;
    Child child = spawn(proxyBin(), args, Redirect{{}, {}, dir.path() / "log"});
    int status = child.wait();
    std::string log = readFile(dir.path() / "log");
    expectNoSanitizerReport(log, "the program");
    return {status, log};
}

const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

std::string readToEnd(int fd) {
    std::string all;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
}

// The head with its Date line taken out, so that it compares byte for byte.
std::string withoutDate(const std::string& response) {
    return std::regex_replace(response, std::regex("Date: [^\r]*\r\n"), "");
}

TEST(FrontStartUp, FailuresEndWithOneLineAndStatusOne) {
    std::uint16_t busyPort = freePort();
    Fd busy = listenLoopback(busyPort);
    struct Case {
        std::vector<std::string> args;
        std::string line;  // the whole message after the time stamp, or a prefix ending in "..."
    };
    const Case cases[] = {
        {{}, "Usage: ./proxy.exe \"<url>\" \"<token>\" [port]"},
        {{"http://h/"}, "Usage: ./proxy.exe \"<url>\" \"<token>\" [port]"},
        {{"http://u:s3cret%zz@h/", "t"}, "Parse error: invalid percent-escape"},
        {{"http://u:s3cret%zz@h/", "t", std::to_string(busyPort)}, "Parse error: invalid percent-escape"},
        {{"http://u:s3cret@Tail@host/v1", "t", std::to_string(busyPort)}, "Parse error: invalid authority"},
        {{"http://h%20x/", "t", std::to_string(busyPort)}, "Parse error: invalid host: escaped ASCII character"},
        {{"http://h/", "t", "99999"}, "Listen error: ..."},
        {{"http://h/", "t", "no-such-service-name"}, "Listen error: ..."},
        {{"http://h/", "t", std::to_string(busyPort)}, "Listen error: ..."},
        {{"http://h/", "t", " " + std::to_string(busyPort)},
         "Listen error: 127.0.0.1: " + std::to_string(busyPort) + ": invalid port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Outcome run = runProgram(c.args);
        EXPECT_EQ(run.status, 1);
        ASSERT_TRUE(std::regex_search(run.log, stamp)) << run.log;
        std::string message = std::regex_replace(run.log, stamp, "");
        EXPECT_EQ(std::count(run.log.begin(), run.log.end(), '\n'), 1) << run.log;
        if (c.line.ends_with("...")) {
            EXPECT_TRUE(message.starts_with(c.line.substr(0, c.line.size() - 3))) << message;
        } else {
            EXPECT_EQ(message, c.line + "\n");
        }
        EXPECT_EQ(run.log.find("s3cret"), std::string::npos);
    }
}

TEST(FrontStartUp, LenientArgumentsStartServing) {
    // Two empty arguments, a bare word as the URL, and extra arguments.
    Relay empty("", {}, "");
    Relay word("word", {}, "t");
    EXPECT_TRUE(canConnect(empty.port()));
    EXPECT_TRUE(canConnect(word.port()));
    TempDir dir;
    const std::uint16_t port = freePort();
    Child extra = spawn(proxyBin(), {"http://h/", "t", std::to_string(port), "ignored", "also"},
                        Redirect{{}, {}, dir.path() / "log"});
    // Serving: a request is answered (403, without the token), and nothing
    // was logged on the way (a bare probe of the port would log a failed
    // handshake, a refused connection nothing).
    TlsResult r;
    for (int i = 0; i < 500 && !r.handshakeOk; ++i) {
        try {
            r = tlsExchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        } catch (const std::exception&) {  // not listening yet
        }
        if (!r.handshakeOk) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(r.received.starts_with("HTTP/1.1 403 Forbidden\r\n")) << r.received;
    extra.stop();
    EXPECT_TRUE(readFile(dir.path() / "log").empty());
}

TEST(FrontTls, VersionsAndNoApplicationProtocols) {
    Relay program("http://127.0.0.1:1/", {}, "t");
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        TlsResult r = tlsExchange(program.port(), request, version, /*offerAlpn=*/true);
        EXPECT_TRUE(r.handshakeOk) << version;
        EXPECT_EQ(r.alpn, "");
        EXPECT_TRUE(r.received.starts_with("HTTP/1.1 403 Forbidden\r\n"));
    }
    for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        EXPECT_FALSE(tlsExchange(program.port(), request, version).handshakeOk) << version;
    }
    EXPECT_NE(
        program.logWith("http: TLS handshake error from 127.0.0.1:").find("http: TLS handshake error from 127.0.0.1:"),
        std::string::npos);
}

TEST(FrontTls, PlainHttpGetsTheFixedAnswerAndOtherInputIsAFailedHandshake) {
    Relay program("http://127.0.0.1:1/", {}, "t");
    for (const char* request : {"GET / HTTP/1.1\r\n\r\n", "OPTIONS * HTTP/1.1\r\n\r\n", "POST /x HTTP/1.1\r\n\r\n"}) {
        Fd fd = connectLoopback(program.port());
        ASSERT_GT(::write(fd.get(), request, std::strlen(request)), 0);
        EXPECT_EQ(readToEnd(fd.get()),
                  "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
    }
    Fd fd = connectLoopback(program.port());
    ASSERT_GT(::write(fd.get(), "DELETE / HTTP/1.1\r\n\r\n", 21), 0);
    EXPECT_EQ(readToEnd(fd.get()).find("Client sent"), std::string::npos);
    std::string log = program.logWith("http: TLS handshake error from");
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(\d{2}:\d{2}:\d{2} http: TLS handshake error from 127\.0\.0\.1:\d+: .+\n)")))
        << log;
    EXPECT_EQ(log.find("GET"), std::string::npos);  // the plain-HTTP answers are not logged
}

// A client that ends its side during the handshake is closed at once, its
// descriptor freed, and the failure logged.
TEST(FrontTls, AClientLeavingDuringTheHandshakeIsClosedAtOnce) {
    Relay program("http://127.0.0.1:1/", {}, "t");
    const std::string record = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(19, 'r');
    const std::size_t sizes[] = {0, 3, 5, 30};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        Fd fd = connectLoopback(program.port());
        if (size > 0) {
            ASSERT_EQ(::write(fd.get(), record.data(), size), static_cast<ssize_t>(size));
        }
        ::shutdown(fd.get(), SHUT_WR);
        // Nothing but the client's leaving ends the handshake (the relay
        // sets no time limit on it), so 10 s without a byte is far above
        // any delay: the connection must have ended by then.
        readToEnd(fd.get());
        char byte;
        const ssize_t n = ::recv(fd.get(), &byte, 1, MSG_DONTWAIT);
        EXPECT_TRUE(n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) << "still open";
    }
    std::string log = program.logWith("from 127.0.0.1", 2s);
    for (int i = 0; i < 50 && std::count(log.begin(), log.end(), '\n') < 5; ++i) {
        std::this_thread::sleep_for(20ms);
        log = program.log();
    }
    std::regex failure(R"(http: TLS handshake error from 127\.0\.0\.1:\d+: )");
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), failure), std::sregex_iterator()), 4 + 1)
        << log;  // the four, and the start-up probe's
}

TEST(FrontGate, RefusalsByteForByte) {
    Relay program("http://u:upstream-pass@127.0.0.1:1/", {}, "the-token");
    struct Case {
        std::string headers;
        const char* method;
        std::string expected;
    };
    const std::string forbidden =
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nContent-Length: 10\r\nConnection: close\r\n\r\n";
    const Case cases[] = {
        {"", "GET", forbidden + "Forbidden\n"},
        {"X-Asset-Tag: THE-TOKEN\r\n", "GET", forbidden + "Forbidden\n"},
        {"X-Asset-Tag: wrong\r\nX-Asset-Tag: the-token\r\n", "GET", forbidden + "Forbidden\n"},
        {"X-Asset-Tag: the-toke\r\nContent-Length: 3\r\n", "POST", forbidden + "Forbidden\n"},
        {"", "HEAD", forbidden},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        std::string request = std::string(c.method) + " /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers +
                              "Connection: close\r\n\r\n" + (std::string(c.method) == "POST" ? "abc" : "");
        TlsResult r = tlsExchange(program.port(), request);
        ASSERT_TRUE(r.handshakeOk);
        EXPECT_EQ(withoutDate(r.received), c.expected);
        EXPECT_NE(r.received.find("\r\nDate: "), std::string::npos);
    }
    std::string log = program.log();
    EXPECT_EQ(log.find("the-toke"), std::string::npos);
    EXPECT_EQ(log.find("upstream-pass"), std::string::npos);
}

TEST(FrontServer, HeaderLimitAndMalformedRequests) {
    Relay program("http://127.0.0.1:1/", {}, "t");
    // `padding` bytes of header values, in fields of at most `perField`.
    auto sendHead = [&](std::size_t padding, std::size_t perField) {
        std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
        for (int i = 0; padding > 0; ++i) {
            std::size_t n = std::min(padding, perField);
            request += "X-Pad-" + std::to_string(i) + ": " + std::string(n, 'a') + "\r\n";
            padding -= n;
        }
        return tlsExchange(program.port(), request + "\r\n").received;
    };
    const std::string tooLarge = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
    EXPECT_TRUE(sendHead(1048576 + 8192, 60000).starts_with(tooLarge));
    EXPECT_TRUE(sendHead(1048576 - 2048, 60000).starts_with("HTTP/1.1 403 Forbidden\r\n"));
    // One field longer than a field can hold.
    EXPECT_TRUE(sendHead(70000, 70000).starts_with(tooLarge));
    EXPECT_TRUE(tlsExchange(program.port(), "GET / HTTP/1.1\r\nBad Header\r\n\r\n")
                    .received.starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_TRUE(canConnect(program.port()));  // still serving
}

// A standard error that takes nothing (a pipe its reader leaves unread)
// holds up no request: lines that do not fit are dropped, and their number
// is logged once it takes lines again.
TEST(FrontLog, AStandardErrorThatTakesNothingStopsNoRequest) {
    TempDir dir;
    const fs::path fifo = dir.path() / "stderr";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    RecordingUpstream upstream;
    // Opened for reading and writing, the FIFO does not wait for a reader;
    // the relay holds the only reading end and never reads.
    Relay program("http://127.0.0.1:" + std::to_string(upstream.port()) + "/p", {}, Relay::kToken,
                  "exec 2<>" + fifo.string());
    // A failed handshake logs a line each: far more than the pipe and the
    // relay's queue hold together.
    const int failures = 5000;
    for (int i = 0; i < failures; ++i) {
        Fd fd = connectLoopback(program.port());
        ASSERT_EQ(::write(fd.get(), "xxxxx", 5), 5);
        pollfd p{fd.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1) << "connection " << i << " not closed: the relay is stuck";
    }
    CurlClient curl;
    CurlResult r = curl.run({"--max-time", "30", program.url("/a")});
    EXPECT_EQ(lastStatus(r.headers), 200) << r.trace;
    EXPECT_EQ(r.body, RecordingUpstream::kBody);

    // Once read, the pipe takes the queued lines, then the count of the rest.
    Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_GE(reader.get(), 0);
    const std::regex droppedLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log: (\d+) lines dropped$)");
    std::string pending, last;
    long seen = 0, dropped = 0;
    // Every failure is either written or counted; the start-up probe's too.
    for (int i = 0; i < 3000 && seen + dropped < failures + 1; ++i) {
        pollfd p{reader.get(), POLLIN, 0};
        if (::poll(&p, 1, 10) != 1) continue;
        char buffer[65536];
        const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
        if (n <= 0) continue;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            last = pending.substr(0, end);
            std::smatch match;
            if (last.find(" http: TLS handshake error from 127.0.0.1:") != std::string::npos) {
                ++seen;
            } else if (std::regex_match(last, match, droppedLine)) {
                dropped += std::stol(match[1]);
            } else {
                ADD_FAILURE() << "unexpected line: " << last;
            }
        }
    }
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(seen + dropped, failures + 1) << "last line: " << last;
}

// A launcher that stops reading standard error and closes its end: the
// next log line meets a pipe without a reader, which must end neither the
// relay nor serving.
TEST(FrontLog, AStandardErrorWithoutAReaderEndsNothing) {
    TempDir dir;
    const fs::path fifo = dir.path() / "stderr";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader is there while the relay opens the FIFO and starts (and
    // the relay must not inherit it).
    Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.get(), 0);
    RecordingUpstream upstream;
    Relay program("http://127.0.0.1:" + std::to_string(upstream.port()) + "/p", {}, Relay::kToken,
                  "exec 2>" + fifo.string());
    reader = Fd();
    // Each failed handshake writes a line into the pipe nobody reads now.
    for (int i = 0; i < 20; ++i) {
        Fd fd = connectLoopback(program.port());
        ASSERT_EQ(::write(fd.get(), "xxxxx", 5), 5);
        pollfd p{fd.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1) << "connection " << i << " not closed";
    }
    CurlClient curl;
    CurlResult r = curl.run({"--max-time", "30", program.url("/a")});
    EXPECT_EQ(lastStatus(r.headers), 200) << r.trace;
}

std::string repeated(std::string_view text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// A few empty lines before the request line are ignored and more refused at
// once; a flood of them costs the relay next to nothing (scanned again at
// every line, 512 KiB of them cost some 25 s of its CPU, and every other
// client waited meanwhile).
TEST(FrontServer, EmptyLinesBeforeTheRequestLine) {
    Relay program("http://127.0.0.1:1/", {}, "t");
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    EXPECT_TRUE(tlsExchange(program.port(), "\r\n" + get).received.starts_with("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_TRUE(tlsExchange(program.port(), "\r\n\n\r\n\r\n" + get).received.starts_with("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_TRUE(
        tlsExchange(program.port(), repeated("\r\n", 5) + get).received.starts_with("HTTP/1.1 400 Bad Request\r\n"));

    const auto before = cpuTime(program.pid());
    std::thread flood([&] {
        TlsClient client(program.port());
        const std::string lines = repeated("\r\n", 8192);
        for (int i = 0; i < 32 && client.send(lines); ++i) {
        }
        client.send(get);
        client.readAll(120s);
    });
    EXPECT_TRUE(tlsExchange(program.port(), get).received.starts_with("HTTP/1.1 403 Forbidden\r\n"));
    flood.join();
    const auto spent = cpuTime(program.pid()) - before;
    EXPECT_LT(spent, 5s) << spent.count() << " ms of CPU";
    EXPECT_TRUE(canConnect(program.port()));
}

long rssKiB(pid_t pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Memory that a burst of connections freed goes back to the system a few
// seconds after they end: glibc alone would keep it for good.
TEST(FrontServer, MemoryFreedAfterABurstGoesBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
#endif
#endif
    const int connections = 500;
    Relay program("http://127.0.0.1:1/", {}, "t");
    const long idle = rssKiB(program.pid());
    {
        std::vector<std::unique_ptr<TlsClient>> clients;
        for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<TlsClient>(program.port()));
        const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(8000, 'a') + "\r\n\r\n";
        for (auto& client : clients) client->send(request);
        for (auto& client : clients) EXPECT_EQ(statusOf(client->readUntil("Forbidden\n")), 403);
    }
    const long burst = rssKiB(program.pid());
    long now = burst;
    // Given back 5 s after the connections end; a minute is far above that.
    for (int i = 0; i < 600 && now > 2 * idle; ++i) {
        std::this_thread::sleep_for(100ms);
        now = rssKiB(program.pid());
    }
    EXPECT_LE(now, 2 * idle) << "KiB of RSS: idle " << idle << ", after the burst " << burst;
}

TEST(FrontServer, PersistentConnectionsAndHttp10) {
    Relay program("http://127.0.0.1:1/", {}, "t");
    // Two requests on one connection, answered in order; HTTP/1.0 closes.
    std::string two = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string received = tlsExchange(program.port(), two).received;
    EXPECT_EQ(std::count(received.begin(), received.end(), '4') >= 2, true);
    auto first = received.find("HTTP/1.1 403");
    auto second = received.find("HTTP/1.1 403", first + 1);
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    EXPECT_EQ(received.find("Connection: close"), received.rfind("Connection: close"));

    std::string old = tlsExchange(program.port(), "GET / HTTP/1.0\r\n\r\n").received;
    EXPECT_TRUE(old.starts_with("HTTP/1.1 403 Forbidden\r\n"));

    // curl reuses the connection for a second URL.
    CurlClient curl;
    CurlResult r = curl.run({"-v", program.url("/one"), program.url("/two")}, /*withToken=*/false);
    EXPECT_NE(r.trace.find("Re-using existing connection"), std::string::npos) << r.trace;
    EXPECT_EQ(r.body, "Forbidden\nForbidden\n");
}

TEST(FrontServer, TemporaryAcceptFailuresAreLoggedAndRetried) {
    // With few descriptors, accepting runs out of them.
    Relay program("http://127.0.0.1:1/", {}, "t", "ulimit -n 40");
    std::vector<Fd> held;
    for (int i = 0; i < 60; ++i) held.push_back(connectLoopback(program.port()));
    // Accepting has run out of descriptors, and retried at least twice.
    std::string log = program.logWith("retrying in 10ms");
    held.clear();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(http: Accept error: .+; retrying in 5ms\n)"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(retrying in 10ms\n)"))) << log;
    // Serving goes on once descriptors are free again.
    TlsResult r = tlsExchange(program.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r.received.starts_with("HTTP/1.1 403 Forbidden\r\n"));
}

}  // namespace
