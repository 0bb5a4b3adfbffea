// The relay's own HTTP/2 towards the upstream, in this process: towards
// nginx over TLS as the program runs it, and, where nginx cannot show a
// case, towards an nghttp2 server spoken to in HTTP/2 from the first byte
// (the path a TLS upstream that selects h2 takes once its handshake is
// done). How HTTP/2 connections are shared and kept idle is
// transport_pool_test's.

#include "relay/h2_relay.hpp"
#include "support/files.hpp"
#include "support/h2_upstream.hpp"
#include "support/in_process_relay.hpp"
#include "support/nginx.hpp"
#include "support/raw_upstream.hpp"
#include "support/table_rows.hpp"
#include "support/test_ca.hpp"
#include "support/tls_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace relay_test {
namespace {

using relay_test::PrintTo;
namespace asio = boost::asio;

std::string exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit = 20s) {
    TlsClient client(port);
    client.send(request);
    return client.readAll(limit);
}

// --- answers, one request each ---

struct AnswerCase {
    std::string name;
    std::string request;  // after the request line's method
    H2Answer answer;
    std::string expected;  // what the client receives begins so
    std::vector<std::string> contains;
    std::vector<std::string> absent;
};

H2Answer ok(std::string body, H2Fields fields = {}) {
    H2Answer a;
    a.status = 200;
    a.fields = std::move(fields);
    a.body = std::move(body);
    return a;
}

// An endless body for a path with "endless" in it, else a small one.
H2Answer endlessOrSmall(const H2Request& r) {
    if (r.field(":path").find("endless") == std::string::npos) return ok("small");
    H2Answer a = ok("0123456789abcdef");
    a.endless = true;
    return a;
}

std::vector<AnswerCase> answerCases() {
    std::vector<AnswerCase> cases;
    cases.push_back({"plain",
                     "GET",
                     ok("hello", {{"content-type", "text/plain"}, {"content-length", "5"}}),
                     "HTTP/1.1 200 OK\r\n",
                     {"\r\nContent-Type: text/plain\r\n", "\r\n\r\nhello"},
                     {}});
    // Without a length the body is chunked towards the client.
    cases.push_back({"unknown_length", "GET", ok("abc"), "HTTP/1.1 200 OK\r\n", {"\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, {}});
    {
        H2Answer a = ok("", {{"content-length", "1234"}});
        cases.push_back({"head", "HEAD", a, "HTTP/1.1 200 OK\r\n", {"\r\nContent-Length: 1234\r\n"}, {}});
    }
    {
        H2Answer a = ok("x");
        a.interim.push_back({103, {{"link", "</s.css>; rel=preload"}}});
        cases.push_back({"early_hints",
                         "GET",
                         a,
                         "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                         "HTTP/1.1 200 OK\r\n",
                         {},
                         {}});
    }
    {
        H2Answer a = ok("x");
        for (int i = 0; i < 6; ++i) a.interim.push_back({103, {}});
        cases.push_back({"six_interim_answers",
                         "GET",
                         a,
                         "HTTP/1.1 103 Early Hints\r\n",
                         {"HTTP/1.1 502 Bad Gateway"},
                         {"200 OK"}});
    }
    {
        H2Answer a = ok("data", {{"trailer", "x-checksum"}});
        a.trailers = {{"x-checksum", "abc"}};
        cases.push_back({"trailers",
                         "GET",
                         a,
                         "HTTP/1.1 200 OK\r\n",
                         {"\r\nTrailer: X-Checksum\r\n", "4\r\ndata\r\n0\r\nX-Checksum: abc\r\n\r\n"},
                         {}});
    }
    {
        // The proxy's own fields, which a final head drops, are dropped from
        // an informational head and from trailers as well.
        H2Answer a = ok("data", {{"trailer", "x-checksum"}, {"proxy-authenticate", "Basic"}});
        a.interim.push_back({103, {{"link", "</s.css>"}, {"proxy-authenticate", "Basic"}}});
        a.trailers = {{"x-checksum", "abc"}, {"proxy-authenticate", "Basic"}};
        cases.push_back({"proxy_fields",
                         "GET",
                         a,
                         "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n",
                         {"4\r\ndata\r\n0\r\nX-Checksum: abc\r\n\r\n"},
                         {"Proxy-Authenticate"}});
    }
    {
        // A trailer that frames a message is refused: the reply is cut short.
        H2Answer a = ok("data");
        a.trailers = {{"host", "elsewhere"}};
        cases.push_back(
            {"refused_trailer", "GET", a, "HTTP/1.1 200 OK\r\n", {"4\r\ndata\r\n"}, {"0\r\n", "elsewhere"}});
    }
    {
        // Three digits below 100 pass nghttp2 as a final head, with a body
        // and trailers after it; no HTTP status, so the relay refuses it.
        H2Answer a = ok("body");
        a.status = 99;
        a.trailers = {{"x-checksum", "abc"}};
        cases.push_back({"status_below_100", "GET", a, "HTTP/1.1 502 Bad Gateway\r\n", {}, {"body", "abc"}});
    }
    {
        // nghttp2 finds the answer malformed: a field HTTP/2 forbids.
        H2Answer a = ok("x", {{"connection", "close"}});
        cases.push_back({"malformed", "GET", a, "HTTP/1.1 502 Bad Gateway\r\n", {}, {}});
    }
    {
        H2Answer a = ok("x", {{"x-big", std::string(60000, 'b')}});
        for (int i = 0; i < 18; ++i) a.fields.push_back({"x-big" + std::to_string(i), std::string(60000, 'b')});
        cases.push_back({"head_over_the_bound", "GET", a, "HTTP/1.1 502 Bad Gateway\r\n", {}, {}});
    }
    {
        H2Answer a = ok("x", {{"x-big", std::string(60000, 'b')}});
        for (int i = 0; i < 15; ++i) a.fields.push_back({"x-big" + std::to_string(i), std::string(60000, 'b')});
        cases.push_back({"head_within_the_bound", "GET", a, "HTTP/1.1 200 OK\r\n", {"\r\n\r\n1\r\nx\r\n"}, {}});
    }
    for (std::size_t size : {65534, 70000}) {
        // Over what a field holds: refused by the relay, or past nghttp2's
        // own bound (64 KiB) by the connection's decoder.
        H2Answer a = ok("x", {{"x-long", std::string(size, 'l')}});
        cases.push_back({"field_of_" + std::to_string(size), "GET", a, "HTTP/1.1 502 Bad Gateway\r\n", {}, {}});
    }
    {
        H2Answer a;
        a.reset = NGHTTP2_INTERNAL_ERROR;
        cases.push_back({"reset_before_an_answer", "GET", a, "HTTP/1.1 502 Bad Gateway\r\n", {}, {}});
    }
    return cases;
}

class Answers : public testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, ReachTheClientAsOverHttp1) {
    const AnswerCase& c = GetParam();
    H2Upstream upstream([&](const H2Request&) { return c.answer; });
    InProcessRelay relay(upstream.port());
    std::string got = exchange(relay.port(), c.request + " /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with(c.expected)) << got.substr(0, 200);
    for (const auto& text : c.contains)
        EXPECT_NE(got.find(text), std::string::npos) << text << "\n" << got.substr(0, 2000);
    for (const auto& text : c.absent)
        EXPECT_EQ(got.find(text), std::string::npos) << text << "\n" << got.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Http2, Answers, testing::ValuesIn(answerCases()), byName);

// --- the session on its own ---

// The server's side of one exchange, in memory: what it answers the
// client's first bytes with.
std::string serverAnswer(const std::string& fromClient, const H2Fields& head) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, 4 << 20);
    nghttp2_session* server = nullptr;
    nghttp2_session_server_new2(&server, callbacks, nullptr, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(server, NGHTTP2_FLAG_NONE, nullptr, 0);
    nghttp2_session_mem_recv(server, reinterpret_cast<const std::uint8_t*>(fromClient.data()), fromClient.size());
    std::vector<nghttp2_nv> nv;
    for (const auto& [n, v] : head)
        nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE});
    nghttp2_submit_response(server, 1, nv.data(), nv.size(), nullptr);
    std::string out;
    const std::uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(server, &data)) > 0;)
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    nghttp2_session_del(server);
    return out;
}

// nghttp2 counts a CONTINUATION frame once more for each read that ends
// inside its frame header: a large head that arrives in small reads (as
// TCP may deliver it) still fits.
TEST(Http2Session, ALargeHeadArrivesInReadsOfAnySize) {
    H2Fields head{{":status", "200"}};
    for (int i = 0; i < 4; ++i) head.push_back({"x-big" + std::to_string(i), std::string(50000, 'v')});
    for (std::size_t readSize : {std::size_t(1), std::size_t(5), std::size_t(16384)}) {
        asio::io_context io;
        auto session = transport::H2Session::make(transport::UpstreamStream(io.get_executor()), {}, nullptr);
        auto stream =
            session->open({{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/"}}, false);
        ASSERT_TRUE(stream);
        const std::string answer = serverAnswer(session->takeOutput(1 << 20), head);
        for (std::size_t at = 0; at < answer.size(); at += readSize)
            session->received(reinterpret_cast<const std::uint8_t*>(answer.data()) + at,
                              std::min(readSize, answer.size() - at));
        EXPECT_EQ((*stream)->failure(), "") << readSize;
        ASSERT_TRUE((*stream)->hasHead()) << readSize;
        const transport::H2Head taken = (*stream)->takeHead();
        EXPECT_FALSE((*stream)->hasHead()) << readSize;  // one head only
        EXPECT_EQ(taken.fields["x-big3"].size(), 50000u);
        EXPECT_TRUE((*stream)->ended());
        session->close("done");
    }
}

// A GOAWAY that arrives after a request was submitted and before it left:
// nghttp2 never sends it, and the stream says so, for the request to go
// elsewhere whatever its method.
TEST(Http2Session, ARequestCaughtByAGoawayBeforeItLeftWasNotSent) {
    asio::io_context io;
    auto session = transport::H2Session::make(transport::UpstreamStream(io.get_executor()), {}, nullptr);
    const std::string preface = session->takeOutput(1 << 20);
    auto stream = session->open({{":method", "POST"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/"}}, false);
    ASSERT_TRUE(stream);

    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session* server = nullptr;
    nghttp2_session_server_new(&server, callbacks, nullptr);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(server, NGHTTP2_FLAG_NONE, nullptr, 0);
    nghttp2_session_mem_recv(server, reinterpret_cast<const std::uint8_t*>(preface.data()), preface.size());
    nghttp2_submit_goaway(server, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
    std::string fromServer;
    const std::uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(server, &data)) > 0;)
        fromServer.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    nghttp2_session_del(server);

    ASSERT_TRUE(session->received(reinterpret_cast<const std::uint8_t*>(fromServer.data()), fromServer.size()));
    session->takeOutput(1 << 20);
    EXPECT_NE((*stream)->failure(), "");
    EXPECT_EQ((*stream)->unanswered(), transport::Unanswered::notSent) << (*stream)->failure();
    EXPECT_TRUE(transport::mayResend({.method = "POST", .what = (*stream)->unanswered()}));
    EXPECT_FALSE(session->usable());
    session->close("done");
}

// --- the request as it goes up ---

TEST(Http2Request, PseudoFieldsAndNoConnectionFields) {
    relay::OutgoingRequest out;
    out.method = "POST";
    out.path = "/p";
    out.rawQuery = "q=1";
    out.hostHeader = "example.com:8443";
    out.header.insert("Connection", "X-Hop");
    out.header.insert("X-Hop", "1");
    out.header.insert("Keep-Alive", "5");
    out.header.insert("Proxy-Connection", "x");
    out.header.insert("Transfer-Encoding", "chunked");
    out.header.insert("Upgrade", "x");
    out.header.insert("TE", "gzip");
    out.header.insert("Te", "trailers");
    out.header.insert("X-Kept", "Value");
    auto fields = relay::h2RequestFields(out, "https", 0);
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& f : fields) got.emplace_back(f.name, f.value);
    std::vector<std::pair<std::string, std::string>> want{
        {":method", "POST"},    {":scheme", "https"}, {":authority", "example.com:8443"},
        {":path", "/p?q=1"},    {"te", "trailers"},   {"x-kept", "Value"},
        {"content-length", "0"}};
    EXPECT_EQ(got, want);
}

// A request head as large as goes upstream on any path (nghttp2 alone
// would send no header block over 64 KiB).
TEST(Http2Request, LargeHeadsGoUp) {
    H2Upstream upstream([](const H2Request& r) {
        std::size_t bytes = 0;
        for (const auto& [n, v] : r.fields) bytes += n.size() + v.size();
        return ok(std::to_string(bytes));
    });
    InProcessRelay relay(upstream.port());
    std::string fields;
    for (int i = 0; i < 16; ++i) fields += "X-Big" + std::to_string(i) + ": " + std::string(60000, 'v') + "\r\n";
    std::string got = exchange(relay.port(), "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + fields + "\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 300);
    EXPECT_EQ(upstream.requests(), 1);
}

// --- bodies both ways ---

TEST(Http2Bodies, LargeUploadsAndDownloadsArriveByteExact) {
    const std::string down = patternBytes(8 * 1000 * 1000, 5);
    H2Upstream upstream([&](const H2Request& r) {
        if (!r.complete) return H2Answer{};
        if (r.field(":method") == "GET") return ok(down);
        return ok(sha256Hex(r.body) + " " + r.field("content-length"));
    });
    InProcessRelay relay(upstream.port());
    const std::string up = patternBytes(6 * 1000 * 1000, 9);
    {
        std::string got = exchange(relay.port(), "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 60s);
        auto body = got.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << got.substr(0, 500);
        // Chunked towards the client: take the chunks apart.
        std::string plain;
        for (std::size_t at = body + 4;;) {
            std::size_t eol = got.find("\r\n", at);
            ASSERT_NE(eol, std::string::npos);
            std::size_t size = std::stoul(got.substr(at, eol - at), nullptr, 16);
            if (size == 0) break;
            plain += got.substr(eol + 2, size);
            at = eol + 2 + size + 2;
        }
        EXPECT_EQ(sha256Hex(plain), sha256Hex(down));
    }
    {
        std::string got =
            exchange(relay.port(),
                     "PUT /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: " + std::to_string(up.size()) +
                         "\r\n\r\n" + up,
                     60s);
        EXPECT_NE(got.find(sha256Hex(up) + " " + std::to_string(up.size())), std::string::npos) << got.substr(0, 500);
    }
    {
        std::string chunked;
        for (std::size_t at = 0; at < up.size(); at += 100000) {
            std::string piece = up.substr(at, 100000);
            std::ostringstream size;
            size << std::hex << piece.size();
            chunked += size.str() + "\r\n" + piece + "\r\n";
        }
        std::string got = exchange(relay.port(),
                                   "POST /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n" +
                                       chunked + "0\r\n\r\n",
                                   60s);
        // No length goes up for a chunked body.
        EXPECT_NE(got.find(sha256Hex(up) + " \r\n"), std::string::npos) << got.substr(0, 500);
    }
    EXPECT_EQ(upstream.connections(), 1);
}

// --- Expect: 100-continue ---

TEST(Http2Continue, TheUpstreamDecidesAndNothingGoesTwice) {
    std::atomic<int> bodies{0};
    H2Upstream upstream([&](const H2Request& r) {
        const std::string path = r.field(":path");
        if (r.complete) {
            ++bodies;
            return ok("got " + r.body);
        }
        H2Answer a;
        if (path.find("refuse") != std::string::npos) a.status = 417;
        if (path.find("go") != std::string::npos) a.interim.push_back({100, {}});
        return a;  // "silent": neither
    });
    InProcessRelay relay(upstream.port());
    auto send = [&](const std::string& query) {
        TlsClient client(relay.port());
        client.send("POST /x?" + query + " HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
        // What arrived so far stays in the client: the second read returns all.
        if (client.readUntil("\r\n\r\n", 10s).starts_with("HTTP/1.1 100 Continue\r\n")) client.send("body");
        return client.readUntil("got body", 10s);
    };
    std::string go = send("go");
    EXPECT_TRUE(go.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << go;
    EXPECT_NE(go.find("got body"), std::string::npos) << go;
    // No 100 within the wait: the body goes all the same, once.
    std::string silent = send("silent");
    EXPECT_TRUE(silent.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << silent;
    std::string refused = send("refuse");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 417 Expectation Failed\r\n")) << refused;
    EXPECT_EQ(refused.find("100 Continue"), std::string::npos) << refused;
    EXPECT_EQ(bodies.load(), 2);
}

// --- streams on a shared connection ---

TEST(Http2Streams, AClientThatLeavesResetsOnlyItsStream) {
    H2Upstream upstream([](const H2Request& r) {
        H2Answer a = ok("tick ");
        a.endless = r.field(":path").find("endless") != std::string::npos;
        return a;
    });
    InProcessRelay relay(upstream.port());
    {
        TlsClient leaving(relay.port());
        leaving.send("GET /x?endless HTTP/1.1\r\nHost: a\r\n\r\n");
        ASSERT_NE(leaving.readUntil("tick tick", 10s).find("tick tick"), std::string::npos);
        std::string other = exchange(relay.port(), "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        EXPECT_NE(other.find("\r\n5\r\ntick \r\n0\r\n\r\n"), std::string::npos) << other.substr(0, 300);
        leaving.drop();
    }
    std::vector<std::uint32_t> closed;
    for (int i = 0; i < 200; ++i) {
        closed = upstream.closedStreams();
        if (closed.size() >= 2) break;
        std::this_thread::sleep_for(50ms);
    }
    // Both on the one connection; the endless one cancelled, the other done.
    EXPECT_EQ(upstream.connections(), 1);
    EXPECT_EQ(closed, (std::vector<std::uint32_t>{NGHTTP2_NO_ERROR, NGHTTP2_CANCEL}));
    // The connection still serves.
    std::string after = exchange(relay.port(), "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(after.starts_with("HTTP/1.1 200 OK\r\n")) << after;
    EXPECT_EQ(upstream.connections(), 1);
}

// A client that reads nothing holds its stream's upstream back: the
// upstream may send only its window ahead (4 MiB), plus what the sockets on
// the way hold. Windows opened without the client would let it run on.
TEST(Http2Streams, AnUpstreamSendsNoFasterThanTheClientReads) {
    H2Upstream upstream(endlessOrSmall);
    InProcessRelay relay(upstream.port());
    TlsClient client(relay.port());
    client.send("GET /x?endless HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(client.readUntil("0123456789abcdef", 10s).find("0123456789abcdef"), std::string::npos);
    // Another client's exchange on the same connection is a point by which
    // the relay has read all the upstream sent before its answer, and sent
    // the window updates it gave for it: were windows opened without the
    // client, each would let the upstream send another window's worth, and
    // it would be past any bound well before the last of them.
    std::uint64_t sent = 0;
    for (int i = 0; i < 64 && sent < (64u << 20); ++i) {
        const std::string other = exchange(relay.port(), "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        ASSERT_NE(other.find("\r\n5\r\nsmall\r\n0\r\n\r\n"), std::string::npos) << other.substr(0, 300);
        sent = upstream.bodyBytesSent();
    }
    EXPECT_EQ(upstream.connections(), 1);
    EXPECT_LT(sent, 64u << 20);
    // Reading again lets it go on.
    const std::uint64_t before = upstream.bodyBytesSent();
    for (int i = 0; i < 200 && upstream.bodyBytesSent() <= before; ++i) {
        client.readUntil(std::string(1, '\0'), 100ms);
        client.take();
    }
    EXPECT_GT(upstream.bodyBytesSent(), before);
}

TEST(Http2Streams, ARefusedStreamGoesOnceMore) {
    std::atomic<int> asked{0};
    H2Upstream upstream([&](const H2Request&) {
        H2Answer a = ok("second");
        if (asked++ == 0) a.reset = NGHTTP2_REFUSED_STREAM;
        return a;
    });
    InProcessRelay relay(upstream.port());
    std::string got = exchange(relay.port(), "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_EQ(asked.load(), 2);
    // Refused again: not a third time.
    asked = 0;
    H2Upstream refusing([&](const H2Request&) {
        ++asked;
        H2Answer a;
        a.reset = NGHTTP2_REFUSED_STREAM;
        return a;
    });
    InProcessRelay relay2(refusing.port());
    got = exchange(relay2.port(), "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << got;
    EXPECT_EQ(asked.load(), 2);
}

std::set<std::string> connectionsIn(const std::string& accessLog, const std::string& protocol) {
    std::set<std::string> connections;
    std::istringstream lines(accessLog);
    for (std::string line; std::getline(lines, line);) {
        // $request|$server_protocol|$connection|...
        std::size_t a = line.find('|'), b = line.find('|', a + 1), c = line.find('|', b + 1);
        if (c == std::string::npos) continue;
        EXPECT_EQ(line.substr(a + 1, b - a - 1), protocol) << line;
        connections.insert(line.substr(b + 1, c - b - 1));
    }
    return connections;
}

std::string tlsServer(const TestCa& ca) {
    return "    ssl_certificate " + ca.certFile().string() + ";\n    ssl_certificate_key " + ca.keyFile().string() +
           ";\n";
}

// An https upstream that does not select h2: every request goes over
// HTTP/1.1, those that came together too (they waited for the first
// connection's protocol), and connections are reused.
TEST(Http2Choice, AnUpstreamWithoutHttp2GetsHttp1) {
    TempDir root;
    writeFile(root.path() / "p", "page");
    TestCa ca;
    Nginx nginx(root.path(), "ssl", tlsServer(ca));
    InProcessRelay relay(nginx.port(), &ca);
    std::vector<std::future<std::string>> together;
    for (int i = 0; i < 20; ++i)
        together.push_back(std::async(std::launch::async, [&] {
            return exchange(relay.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        }));
    for (auto& f : together) EXPECT_TRUE(f.get().ends_with("\r\n\r\npage"));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(exchange(relay.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").ends_with("page"));
    // nginx may log a request just after its answer went out.
    std::string log = nginx.accessLog();
    for (int i = 0; i < 100 && std::count(log.begin(), log.end(), '\n') < 25; ++i) {
        std::this_thread::sleep_for(50ms);
        log = nginx.accessLog();
    }
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 25) << log;
    EXPECT_LT(connectionsIn(log, "HTTP/1.1").size(), 25u) << log;
}

// nginx ends a connection with GOAWAY after its second request here: the
// next request goes on a new connection, and none fails.
TEST(Http2Choice, AConnectionEndingWithGoawayTakesNoNewStream) {
    TempDir root;
    writeFile(root.path() / "p", "page");
    TestCa ca;
    Nginx nginx(root.path(), "ssl http2", tlsServer(ca) + "    keepalive_requests 2;\n");
    InProcessRelay relay(nginx.port(), &ca);
    TlsClient client(relay.port());
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        std::string answer = client.readUntil("page", 10s);
        ASSERT_TRUE(answer.ends_with("\r\n\r\npage")) << i << answer;
        client.take();
    }
    std::string log = nginx.accessLog();
    for (int i = 0; i < 100 && std::count(log.begin(), log.end(), '\n') < 7; ++i) {
        std::this_thread::sleep_for(50ms);
        log = nginx.accessLog();
    }
    EXPECT_EQ(connectionsIn(log, "HTTP/2.0").size(), 4u) << log;
}

// --- an upstream without room ---

struct RoomCase {
    std::string name;
    std::uint32_t maxStreams;
    bool goAwayAtOnce;
    std::string why;  // in the log line
    int connections;  // opened at most for the three requests
};

class NoRoom : public testing::TestWithParam<RoomCase> {};

// An upstream that allows no stream (0 means full) or ends each connection
// at once is waited on, not replaced in a loop: the requests get 502 and a
// line saying why, few connections are opened for them, and none after.
TEST_P(NoRoom, RequestsWaitThenGet502AndNoConnectionLoop) {
    const RoomCase& c = GetParam();
    LogCapture log;
    H2Upstream upstream([](const H2Request&) { return ok("x"); }, c.maxStreams, c.goAwayAtOnce);
    transport::TransportSettings settings;
    settings.connectTimeout = 1500ms;
    InProcessRelay relay(upstream.port(), nullptr, settings);
    std::vector<std::future<std::string>> together;
    for (int i = 0; i < 3; ++i)
        together.push_back(std::async(std::launch::async, [&] {
            return exchange(relay.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        }));
    for (auto& f : together) {
        const std::string answer = f.get();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
    }
    const std::string text = log.with(c.why);
    EXPECT_NE(text.find("http: proxy error: "), std::string::npos) << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    const int opened = upstream.connections();
    EXPECT_LE(opened, c.connections);
    EXPECT_EQ(upstream.requests(), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(upstream.connections(), opened) << "connections opened with no request waiting";
}

INSTANTIATE_TEST_SUITE_P(Http2, NoRoom,
                         testing::Values(RoomCase{"noStreamsAllowed", 0, false, "SETTINGS_MAX_CONCURRENT_STREAMS 0", 1},
                                         RoomCase{"goAwayAtOnce", 100, true, "ended before taking the request", 6}),
                         byName);

// Clients that stop reading large answers (paused downloads) hold back
// their own streams only: together they are owed more than the
// connection's window, and another client on the same connection still
// gets its answer.
TEST(Http2Streams, StalledClientsHoldBackOnlyTheirOwnStreams) {
    H2Upstream upstream(endlessOrSmall);
    InProcessRelay relay(upstream.port());
    std::vector<std::unique_ptr<TlsClient>> stalled;
    for (int i = 0; i < 20; ++i) {
        stalled.push_back(std::make_unique<TlsClient>(relay.port()));
        stalled.back()->send("GET /x?endless HTTP/1.1\r\nHost: a\r\n\r\n");
        ASSERT_NE(stalled.back()->readUntil("0123456789abcdef", 10s).find("0123456789abcdef"), std::string::npos);
    }
    // Until the upstream has sent what the stalled streams' windows allow:
    // together more than the connection's window.
    const transport::H2Session::Limits limits;
    const std::uint64_t owed = std::uint64_t{20} * limits.streamWindow;
    ASSERT_GT(owed, limits.connectionWindow);
    for (int i = 0; i < 600 && upstream.bodyBytesSent() < owed; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_GE(upstream.bodyBytesSent(), owed);
    EXPECT_EQ(upstream.connections(), 1);
    const std::string other = exchange(relay.port(), "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_NE(other.find("\r\n5\r\nsmall\r\n0\r\n\r\n"), std::string::npos) << other.substr(0, 300);
    EXPECT_EQ(upstream.connections(), 1);
}

// A head with no body byte behind it yet reaches the client at once: a long
// poll or a slow export shows its status while the body is still to come.
TEST(Http2Streams, AHeadReachesTheClientBeforeItsBody) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    H2Upstream upstream([released](const H2Request&) {
        H2Answer a = ok("ok", {{"content-length", "2"}});
        a.beforeBody = [released] { released.wait(); };
        return a;
    });
    InProcessRelay relay(upstream.port());
    TlsClient client(relay.port());
    client.send("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const std::string head = client.readUntil("\r\n\r\n", 10s);
    release.set_value();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n") && head.ends_with("\r\n\r\n")) << head;
    EXPECT_TRUE(client.readAll().ends_with("\r\n\r\nok"));
}

// An answer that breaks off right behind its head, before anything of the
// reply left for the client, gets 502 and the log line, not a cut reply.
TEST(Http2Streams, AnAnswerBrokenOffBeforeAnyByteLeftGets502) {
    LogCapture log;
    H2Upstream upstream([](const H2Request&) {
        H2Answer a = ok("", {{"content-length", "10"}});
        a.resetAfterHead = NGHTTP2_INTERNAL_ERROR;
        return a;
    });
    InProcessRelay relay(upstream.port());
    const std::string answer = exchange(relay.port(), "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
    const std::string text = log.with("http: proxy error: ");
    EXPECT_NE(text.find("http: proxy error: stream reset by the upstream"), std::string::npos) << text;
}

}  // namespace
}  // namespace relay_test
