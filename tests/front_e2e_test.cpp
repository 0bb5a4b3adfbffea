// The program from the outside: start-up failures, the gate's refusals byte
// for byte, and what reaches the log.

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
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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

}  // namespace
