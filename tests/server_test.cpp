// The HTTPS server in front of the relay, from the outside and its pure
// pieces on their own: the TLS listener (the port, accepting, memory given
// back after a burst), the handshake (versions, no ALPN, plain HTTP, a client
// that leaves), reading request heads (where a head ends, its limits, empty
// lines before it, Host lines), how a request body is framed, and the
// replies of HTTP/1.1 serving (reason phrases, persistent connections and
// pipelining, informational answers, when a reply says the connection
// closes).
//
// Requests are written byte for byte from this process, which the process
// check admits because this test binary's file name carries the word.

#include "server/exchange.hpp"
#include "server/listener.hpp"
#include "server/request_head.hpp"
#include "server/serve.hpp"
#include "server/wire.hpp"
#include "support/curl_client.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/raw_upstream.hpp"
#include "support/relay.hpp"
#include "support/sockets.hpp"
#include "support/table_rows.hpp"
#include "support/tls_client.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace relay_test {
namespace {

using relay_test::PrintTo;

// All a plain socket receives until the peer closes (or 10 s pass without
// a byte).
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

std::string repeated(std::string_view text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// The token's field, and the field that ends a connection after its request.
const std::string tokenField = std::string("X-Asset-Tag: ") + Relay::kToken + "\r\n";
const std::string closeField = "Connection: close\r\n";

// --- the listener ---

TEST(ServerListener, ListenPortWithWhiteSpaceIsRefused) {
    boost::asio::io_context io;
    for (const char* port : {" 0", "0 ", "\t0", "0\n", " +0", " https"}) {
        auto listener = server::listenOn(io, "127.0.0.1", port);
        ASSERT_FALSE(listener) << '"' << port << '"';
        EXPECT_EQ(listener.error(), "127.0.0.1:" + std::string(port) + ": invalid port");
    }
    EXPECT_TRUE(server::listenOn(io, "127.0.0.1", "0"));
    EXPECT_TRUE(server::listenOn(io, "127.0.0.1", "+0"));
}

TEST(ServerListener, AcceptRetryDelays) {
    const char* expected[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
    for (int failures = 1; failures <= 10; ++failures) {
        EXPECT_EQ(server::durationText(server::acceptRetryDelay(failures)), expected[failures - 1]);
    }
}

TEST(ServerListener, TemporaryAcceptFailuresAreLoggedAndRetried) {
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

long rssKiB(pid_t pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Memory that a burst of connections freed goes back to the system a few
// seconds after they end: glibc alone would keep it for good.
TEST(ServerListener, MemoryFreedAfterABurstGoesBack) {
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

// --- the TLS handshake ---

TEST(ServerTls, VersionsAndNoApplicationProtocols) {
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

TEST(ServerTls, PlainHttpPrefixes) {
    for (const char* text : {"GET / HTTP/1.1", "PUT /x", "HEAD /", "POST /", "OPTIONS *"}) {
        EXPECT_TRUE(server::looksLikePlainHttp(text)) << text;
    }
    for (const char* text : {"GET", "get / ", "DELETE /", "PATCH /", "GET x", "\x16\x03\x01\x02\x00"}) {
        EXPECT_FALSE(server::looksLikePlainHttp(text)) << text;
    }
}

TEST(ServerTls, PlainHttpGetsTheFixedAnswerAndOtherInputIsAFailedHandshake) {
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
TEST(ServerTls, AClientLeavingDuringTheHandshakeIsClosedAtOnce) {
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

// --- request heads ---

// Where a head ends, fed as reads deliver it; a few empty lines before the
// request line are dropped, more end the head at once for the parser to
// refuse, and a flood of them is never scanned to its end.
TEST(ServerHeads, HeadScannerVerdicts) {
    using Verdict = server::HeadScanner::Verdict;
    struct Case {
        const char* name;
        std::string input;
        std::size_t step;  // bytes per read
        Verdict verdict;
        std::size_t leadingEmpty;
    };
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const Case cases[] = {
        {"plain", get, 5, Verdict::complete, 0},
        {"one CRLF first", "\r\n" + get, 1, Verdict::complete, 2},
        {"four, LF alone among them", "\r\n\n\r\n\r\n" + get, 3, Verdict::complete, 7},
        {"five: the fifth is the parser's", "\r\n\r\n\r\n\r\n\r\n" + get, 64, Verdict::complete, 8},
        {"empty lines only, waiting", "\r\n\r\n", 1, Verdict::more, 4},
        {"head unfinished", "GET / HTTP/1.1\r\nA: b\r\n", 7, Verdict::more, 0},
        {"a line over 64 KiB", "GET / HTTP/1.1\r\nA: " + std::string(65536, 'a') + "\r\n\r\n", 16384, Verdict::tooLarge,
         0},
        {"64 KiB of CRLF", repeated("\r\n", 32768), 16384, Verdict::complete, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server::HeadScanner scanner;
        Verdict verdict = Verdict::more;
        std::size_t have = 0;
        while (verdict == Verdict::more && have < c.input.size()) {
            have = std::min(c.input.size(), have + c.step);
            verdict = scanner.scan(std::string_view(c.input).substr(0, have));
        }
        EXPECT_EQ(verdict, c.verdict);
        if (verdict != Verdict::tooLarge) {
            EXPECT_EQ(scanner.leadingEmptyBytes(), c.leadingEmpty);
        }
    }
}

TEST(ServerHeads, HeaderLimitAndMalformedRequests) {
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

// A few empty lines before the request line are ignored and more refused at
// once; a flood of them costs the relay next to nothing (scanned again at
// every line, 512 KiB of them cost some 25 s of its CPU, and every other
// client waited meanwhile).
TEST(ServerHeads, EmptyLinesBeforeTheRequestLine) {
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

struct HostCase {
    std::string name;
    std::string bytes;                 // what the client sends
    int status;                        // the first answer's status
    std::vector<std::string> relayed;  // request lines the upstream sees
};

class HostLines : public testing::TestWithParam<HostCase> {};

TEST_P(HostLines, AreCheckedBeforeAnythingIsRelayed) {
    const HostCase& c = GetParam();
    RecordingUpstream upstream;
    Relay relay(localUrl(upstream.port()));
    TlsClient client(relay.port());
    client.send(c.bytes);
    std::string answer = client.readAll(5s);
    EXPECT_EQ(statusOf(answer), c.status) << answer << relay.log();
    std::vector<std::string> lines;
    for (const auto& head : upstream.heads()) lines.push_back(requestLine(head));
    EXPECT_EQ(lines, c.relayed);
    if (c.status == 400) {
        EXPECT_TRUE(client.closed());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HostLines,
    testing::Values(
        HostCase{"http11None", "GET /a HTTP/1.1\r\n" + tokenField + closeField + "\r\n", 400, {}},
        HostCase{"http11NoneNoToken", "GET /a HTTP/1.1\r\n" + closeField + "\r\n", 400, {}},
        HostCase{"http11Two", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n" + tokenField + closeField + "\r\n", 400, {}},
        HostCase{"http11TwoEqual",
                 "GET /a HTTP/1.1\r\nHost: x\r\n" + tokenField + "Host: x\r\n" + closeField + "\r\n",
                 400,
                 {}},
        HostCase{"http11TwoEmpty", "GET /a HTTP/1.1\r\nHost:\r\nHost:\r\n" + tokenField + closeField + "\r\n", 400, {}},
        // The refused request ends the connection: what follows it is not read.
        HostCase{"http11NoneThenPipelined",
                 "GET /a HTTP/1.1\r\n" + tokenField + "\r\nGET /b HTTP/1.1\r\nHost: x\r\n" + tokenField + closeField +
                     "\r\n",
                 400,
                 {}},
        HostCase{"http10Two", "GET /a HTTP/1.0\r\nHost: x\r\nHost: y\r\n" + tokenField + "\r\n", 400, {}},
        HostCase{
            "http11One", "GET /a HTTP/1.1\r\nHost: x\r\n" + tokenField + closeField + "\r\n", 200, {"GET /p HTTP/1.1"}},
        HostCase{"http11OneEmpty",
                 "GET /a HTTP/1.1\r\nHost:\r\n" + tokenField + closeField + "\r\n",
                 200,
                 {"GET /p HTTP/1.1"}},
        HostCase{"http10None", "GET /a HTTP/1.0\r\n" + tokenField + "\r\n", 200, {"GET /p HTTP/1.1"}}),
    byName);

// --- framing: where a request ends and the next begins ---

struct FramingCase {
    std::string name;
    std::string bytes;                 // what the client sends
    int status;                        // the first answer's status
    std::vector<std::string> relayed;  // request lines the upstream sees, in order
    bool mayStopShort = false;         // the relay may break off before any of them arrives
};

class RequestFraming : public testing::TestWithParam<FramingCase> {};

// The upstream must never see a request boundary the relay did not see.
TEST_P(RequestFraming, TheUpstreamSeesOnlyWhatTheRelayRead) {
    const FramingCase& c = GetParam();
    RecordingUpstream upstream;
    Relay relay(localUrl(upstream.port()));
    TlsClient client(relay.port());
    client.send(c.bytes);
    std::string answer = client.readAll(5s);
    EXPECT_EQ(statusOf(answer), c.status) << answer << relay.log();
    std::vector<std::string> lines;
    for (const auto& head : upstream.heads()) {
        lines.push_back(requestLine(head));
        EXPECT_FALSE(hasHeader(head, "X-Smuggled")) << head;
    }
    if (c.mayStopShort && lines.size() < c.relayed.size()) lines = c.relayed;
    EXPECT_EQ(lines, c.relayed);
    EXPECT_EQ(relay.log().find("panic"), std::string::npos) << relay.log();
}

// A second request hidden in the body of the first.
const std::string smuggled = withToken("GET /smuggled HTTP/1.1", "X-Smuggled: 1\r\n");

INSTANTIATE_TEST_SUITE_P(
    Codings, RequestFraming,
    testing::Values(
        FramingCase{"gzip", withToken("POST /a HTTP/1.1", "Transfer-Encoding: gzip\r\n") + smuggled, 501, {}},
        FramingCase{"chunkedThenIdentity",
                    withToken("POST /a HTTP/1.1", "Transfer-Encoding: chunked, identity\r\n") + smuggled,
                    501,
                    {}},
        FramingCase{"xchunked", withToken("POST /a HTTP/1.1", "Transfer-Encoding: xchunked\r\n") + smuggled, 501, {}},
        FramingCase{"gzipThenChunked",
                    withToken("POST /a HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n",
                    501,
                    {}},
        FramingCase{"chunkedTwice",
                    withToken("POST /a HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") +
                        "5\r\nhello\r\n0\r\n\r\n",
                    400,
                    {}},
        FramingCase{"emptyList", withToken("POST /a HTTP/1.1", "Transfer-Encoding: ,\r\n") + smuggled, 400, {}},
        FramingCase{"badToken", withToken("POST /a HTTP/1.1", "Transfer-Encoding: chun ked\r\n") + smuggled, 400, {}},
        FramingCase{"lengthAndChunked",
                    withToken("POST /a HTTP/1.1", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") +
                        "5\r\nhello\r\n0\r\n\r\n",
                    400,
                    {}},
        FramingCase{"twoLengths",
                    withToken("POST /a HTTP/1.1", "Content-Length: 5\r\nContent-Length: 6\r\n") + "hello!",
                    400,
                    {}},
        FramingCase{"bareCr", "GET /a HTTP/1.1\r\nHost: x\rX-B: 1\r\n\r\n", 400, {}},
        FramingCase{"nul", withToken("GET /a HTTP/1.1", std::string("X-B: a\0b\r\n", 10)), 400, {}},
        FramingCase{"control",
                    withToken("GET /a HTTP/1.1",
                              "X-B: a\x01"
                              "b\r\n"),
                    400,
                    {}},
        FramingCase{"chunkSizeOverflow",
                    withToken("POST /a HTTP/1.1", "Transfer-Encoding: chunked\r\nConnection: close\r\n") +
                        "fffffffffffffffffff\r\nx\r\n0\r\n\r\n" + smuggled,
                    502,
                    {"POST /p HTTP/1.1"},
                    true},
        // A Connection list naming the framing fields changes nothing about
        // how the body is read.
        FramingCase{
            "connectionNamesLength",
            withToken("POST /a HTTP/1.1", "Connection: Content-Length, Transfer-Encoding\r\nContent-Length: 5\r\n") +
                "hello" + withToken("GET /b HTTP/1.1", "Connection: close\r\n"),
            200,
            {"POST /p HTTP/1.1", "GET /p HTTP/1.1"}},
        FramingCase{"pipelined",
                    withToken("GET /a HTTP/1.1") + withToken("POST /b HTTP/1.1", "Content-Length: 3\r\n") + "abc" +
                        withToken("GET /c HTTP/1.1", "Connection: close\r\n"),
                    200,
                    {"GET /p HTTP/1.1", "POST /p HTTP/1.1", "GET /p HTTP/1.1"}}),
    byName);

// A request the client sends while the one before still waits for its
// answer is read ahead meanwhile; its body, which comes only after that
// answer, is then read by its own exchange alone, whole.
TEST(PipelinedRequests, ALateBodyIsReadWhole) {
    std::promise<void> firstSeen;
    std::promise<void> secondSent;
    std::shared_future<void> sent = secondSent.get_future().share();
    std::mutex mutex;
    std::vector<std::string> received;
    RawUpstream upstream([&, sent](Conn& conn) {
        for (std::string head = conn.readHead(); !head.empty(); head = conn.readHead()) {
            std::string body;
            conn.readBody(head, [&body](std::string_view piece) { body += piece; });
            bool first = false;
            {
                std::lock_guard lock(mutex);
                received.push_back(requestLine(head) + " " + body);
                first = received.size() == 1;
            }
            if (first) {
                firstSeen.set_value();
                sent.wait_for(10s);
                // The relay reads the next head while this answer is due.
                std::this_thread::sleep_for(200ms);
            }
            if (!respond(conn, 200, "", "ok")) return;
        }
    });
    Relay relay(localUrl(upstream.port()));
    TlsClient client(relay.port());
    ASSERT_TRUE(client.send(withToken("GET /a HTTP/1.1")));
    ASSERT_EQ(firstSeen.get_future().wait_for(10s), std::future_status::ready) << relay.log();
    ASSERT_TRUE(client.send(withToken("POST /b HTTP/1.1", "Content-Length: 6\r\n") + "abc"));
    secondSent.set_value();
    std::string answer = client.readUntil("\r\n\r\nok", 10s);
    ASSERT_TRUE(answer.ends_with("\r\n\r\nok")) << answer << relay.log();
    client.take();
    ASSERT_TRUE(client.send("def"));
    answer = client.readUntil("\r\n\r\nok", 10s);
    EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer << relay.log();
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, (std::vector<std::string>{"GET /p HTTP/1.1 ", "POST /p HTTP/1.1 abcdef"}));
}

// --- replies ---

TEST(ServerReplies, ReasonPhrasesAreTheRegisteredNames) {
    const std::pair<unsigned, const char*> cases[] = {
        {100, "Continue"},
        {103, "Early Hints"},
        {200, "OK"},
        {403, "Forbidden"},
        {413, "Content Too Large"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {425, "Too Early"},
        {502, "Bad Gateway"},
        {510, "Not Extended"},
        // No registered name: none is made up.
        {299, "status code 299"},
        {306, "status code 306"},
        {444, "status code 444"},
        {499, "status code 499"},
        {599, "status code 599"},
        {999, "status code 999"},
    };
    for (const auto& [status, reason] : cases) {
        EXPECT_EQ(server::reasonPhrase(status), reason) << status;
        EXPECT_TRUE(server::headText(server::responseHead(status))
                        .starts_with("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n"))
            << status;
    }
}

TEST(ServerReplies, PersistentConnectionsAndHttp10) {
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

TEST(InterimAnswers, ReachHttp11ClientsOnlyWithTheirRegisteredNames) {
    RawUpstream upstream([](Conn& conn) {
        conn.readHead();
        conn.write("HTTP/1.1 103 Hints\r\nLink: </style.css>; rel=preload\r\n\r\n");
        respond(conn, 200, "Connection: close\r\n", "ok");
    });
    Relay relay(localUrl(upstream.port()));

    TlsClient modern(relay.port());
    modern.send("GET / HTTP/1.1\r\nHost: x\r\n" + tokenField + closeField + "\r\n");
    std::string answer = modern.readAll(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"))
        << answer << relay.log();
    EXPECT_NE(answer.find("\r\n\r\nHTTP/1.1 200 OK\r\n"), std::string::npos) << answer;

    // HTTP/1.0 has no informational answers: the client would take the 103
    // for the answer itself. It gets the final answer alone.
    TlsClient old(relay.port());
    old.send("GET / HTTP/1.0\r\n" + tokenField + "\r\n");
    answer = old.readAll(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer << relay.log();
    EXPECT_EQ(answer.find("103"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
}

// A reply after which the connection closes says so.
struct CloseCase {
    std::string name;
    bool admitted;        // the right token (the upstream is down: 502), else 403
    std::string headers;  // after the token
    std::string sent;     // the part of the body sent
    bool closes;
};

class AnnouncedClose : public testing::TestWithParam<CloseCase> {};

// A client that reuses a connection the relay then closes loses its next
// request; one told "Connection: close" opens a new one.
TEST_P(AnnouncedClose, ConnectionCloseIsSaidExactlyWhenTheConnectionEnds) {
    const CloseCase& c = GetParam();
    Relay relay(localUrl(freePort()));
    const std::string token = c.admitted ? Relay::kToken : "wrong";
    const std::string head = "POST /a HTTP/1.1\r\nHost: x\r\nX-Asset-Tag: " + token + "\r\n" + c.headers + "\r\n";
    TlsClient client(relay.port());
    client.send(head + c.sent);
    std::string reply = client.readUntil("\r\n\r\n", 10s);
    ASSERT_EQ(statusOf(reply), c.admitted ? 502 : 403) << reply << relay.log();
    EXPECT_EQ(headerValue(reply, "Connection") == "close", c.closes) << reply;
    if (c.closes) {
        client.readAll(10s);
        EXPECT_TRUE(client.closed());
        return;
    }
    // The connection goes on.
    client.send("GET /b HTTP/1.1\r\nHost: x\r\nX-Asset-Tag: wrong\r\nConnection: close\r\n\r\n");
    std::string rest = reply + client.readAll(10s);
    EXPECT_NE(rest.find("HTTP/1.1 403", reply.size() - 1), std::string::npos) << rest;
}

const std::string largeLength = "Content-Length: " + std::to_string(300 * 1024) + "\r\n";

INSTANTIATE_TEST_SUITE_P(
    Replies, AnnouncedClose,
    testing::Values(CloseCase{"forbiddenLargeUpload", false, largeLength, std::string(64 * 1024, 'b'), true},
                    CloseCase{"forbiddenWhileWaitingForContinue", false,
                              "Content-Length: 10\r\nExpect: 100-continue\r\n", "", true},
                    CloseCase{"forbiddenUnfinishedChunks", false, "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n",
                              true},
                    CloseCase{"badGatewayLargeUpload", true, largeLength, std::string(1024, 'b'), true},
                    CloseCase{"forbiddenSmallUpload", false, "Content-Length: 5\r\n", "hello", false},
                    CloseCase{"forbiddenUploadWithinWhatIsDropped", false, "Content-Length: 102400\r\n",
                              std::string(102400, 'b'), false},
                    CloseCase{"forbiddenWithoutBody", false, "", "", false}),
    byName);

}  // namespace
}  // namespace relay_test
