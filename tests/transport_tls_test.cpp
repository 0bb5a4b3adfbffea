// TLS towards the upstream: whom the relay trusts and how it checks the
// upstream's certificate, bodies through TLS, the connector on its own (the
// protocol ALPN selects, the handshake's time limit, sessions resumed by
// later connections), and an upstream that ends without close_notify.
// nginx and a raw TLS upstream of the test's own serve as upstreams, the
// curl command line as the client.

#include "support/curl_client.hpp"
#include "support/files.hpp"
#include "support/nginx.hpp"
#include "support/raw_upstream.hpp"
#include "support/relay.hpp"
#include "support/table_rows.hpp"
#include "support/test_ca.hpp"
#include "support/tls_upstream.hpp"
#include "transport/connector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace relay_test {
namespace {

using relay_test::PrintTo;

// nginx over TLS with the CA's server certificate, serving one page.
std::string tlsServerBlock(const TestCa& ca) {
    return "    ssl_certificate " + ca.certFile().string() + ";\n    ssl_certificate_key " + ca.keyFile().string() +
           ";\n";
}

// --- whom the relay trusts ---

enum class Trust { caFile, caDirectory, anotherCa, missingFile };

struct TrustCase {
    std::string name;
    std::string altNames;  // the upstream certificate's names
    std::string host;      // the target URL's
    Trust trust;
    int status;
    std::string logged;  // what the log line of a 502 says
};

class UpstreamCertificate : public testing::TestWithParam<TrustCase> {};

TEST_P(UpstreamCertificate, IsCheckedAgainstTheTrustedRootsAndTheTargetsName) {
    const TrustCase& c = GetParam();
    TestCa ca(c.altNames);
    TempDir root;
    writeFile(root / "index.html", "secret page\n");
    Nginx nginx(root.path(), "ssl", tlsServerBlock(ca));
    std::optional<TestCa> another;
    std::vector<std::string> env{"SSL_CERT_FILE=", "SSL_CERT_DIR="};
    switch (c.trust) {
    case Trust::caFile:
        env[0] += ca.caFile().string();
        break;
    case Trust::caDirectory:
        env[1] += ca.caDirectory().string();
        break;
    case Trust::anotherCa:
        env[0] += another.emplace().caFile().string();
        break;
    case Trust::missingFile:
        env[0] += (root / "no-such-file.pem").string();
        break;
    }
    Relay relay("https://alice:s3cr%3At@" + c.host + ":" + std::to_string(nginx.port()) + "/index.html", env);
    CurlClient client;
    CurlResult r = client.run({relay.url("/")});
    ASSERT_EQ(lastStatus(r.headers), c.status) << r.trace << relay.log();
    if (c.status == 200) {
        EXPECT_EQ(r.body, "secret page\n");
        std::string log = nginx.accessLogWith("GET /index.html");
        EXPECT_NE(log.find("GET /index.html HTTP/1.1|HTTP/1.1|"), std::string::npos) << log;
        EXPECT_NE(log.find("|Basic YWxpY2U6czNjcjp0"), std::string::npos) << log;  // alice:s3cr:t
        return;
    }
    EXPECT_EQ(r.body, "");
    std::string log = relay.logWith("http: proxy error: ");
    EXPECT_NE(log.find("http: proxy error: " + c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cr"), std::string::npos) << log;
    EXPECT_EQ(nginx.accessLog(), "");
}

const std::string kBothNames = "IP:127.0.0.1,DNS:localhost";

INSTANTIATE_TEST_SUITE_P(
    Cases, UpstreamCertificate,
    testing::Values(
        TrustCase{"AnAddressTrustedBySslCertFile", kBothNames, "127.0.0.1", Trust::caFile, 200, ""},
        TrustCase{"ANameTrustedBySslCertDir", kBothNames, "localhost", Trust::caDirectory, 200, ""},
        TrustCase{"ACertificateForAnotherAddress", "DNS:127.0.0.1,IP:127.0.0.2", "127.0.0.1", Trust::caFile, 502,
                  "TLS handshake with 127.0.0.1: certificate verify failed: IP address mismatch"},
        TrustCase{"ACertificateForAnotherName", "IP:127.0.0.1,DNS:other.localhost", "localhost", Trust::caFile, 502,
                  "TLS handshake with localhost: certificate verify failed: hostname mismatch"},
        TrustCase{"AnUntrustedCertificate", kBothNames, "127.0.0.1", Trust::anotherCa, 502,
                  "TLS handshake with 127.0.0.1: certificate verify failed: unable to get local issuer certificate"},
        TrustCase{"TrustedRootsThatCannotBeRead", kBothNames, "127.0.0.1", Trust::missingFile, 502,
                  "loading trusted certificates from SSL_CERT_FILE "}),
    byName);

// Bodies both ways over TLS, each through the TLS stream's back-pressure:
// uploads framed either way arrive byte for byte, and the download too.
TEST(TlsBodies, UploadsAndADownloadArriveByteExact) {
    TestCa ca;
    TempDir root;
    fs::create_directory(root / "uploads");
    fs::permissions(root / "uploads", fs::perms::all);
    Nginx nginx(root.path(), "ssl", tlsServerBlock(ca) + "    location /uploads/ { dav_methods PUT; }\n");
    Relay relay("https://127.0.0.1:" + std::to_string(nginx.port()) + "/uploads/body.bin",
                {"SSL_CERT_FILE=" + ca.caFile().string()});
    CurlClient client;
    const std::string body = patternBytes(6 * 1000 * 1000, 5);
    writeFile(client.dir() / "body", body);
    for (std::string framing : {"length", "chunked"}) {
        fs::remove(root / "uploads" / "body.bin");
        std::vector<std::string> args{"-T", (client.dir() / "body").string(), relay.url("/")};
        if (framing == "chunked") args.insert(args.begin(), {"-H", "Transfer-Encoding: chunked"});
        CurlResult r = client.run(args);
        EXPECT_EQ(lastStatus(r.headers), 201) << framing << r.trace << relay.log();
        EXPECT_EQ(sha256OfFile(root / "uploads" / "body.bin"), sha256Hex(body)) << framing;
    }
    CurlResult r = client.run({relay.url("/")});
    EXPECT_EQ(lastStatus(r.headers), 200) << r.trace << relay.log();
    EXPECT_EQ(sha256Hex(r.body), sha256Hex(body));
    std::string log = nginx.accessLogWith("GET /uploads/body.bin");
    EXPECT_NE(log.find("PUT /uploads/body.bin HTTP/1.1|HTTP/1.1|"), std::string::npos) << log;
}

// --- the connector on its own ---

// What one connection attempt gave; the connection itself is closed on the
// attempt's own event loop.
struct Attempt {
    std::string failure;  // empty: connected
    transport::Protocol protocol = transport::Protocol::http1;
};

Attempt connectOnce(std::uint16_t port, const transport::TransportSettings& settings, bool offerHttp2,
                    const std::string& host = "127.0.0.1") {
    boost::asio::io_context io;
    transport::Route route;
    route.host = host;
    route.port = port;
    route.tls = true;
    transport::Connector connector(io.get_executor(), route, settings);
    Attempt attempt;
    auto run = [&]() -> boost::asio::awaitable<void> {
        auto made = co_await connector.connect(offerHttp2);
        if (!made)
            attempt.failure = made.error();
        else
            attempt.protocol = made->protocol;
    };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    io.run();
    return attempt;
}

struct AlpnCase {
    std::string name;
    std::string listen;  // nginx's listen options
    bool offerHttp2;
    transport::Protocol expected;
};

class Alpn : public testing::TestWithParam<AlpnCase> {};

TEST_P(Alpn, SelectsTheProtocol) {
    const AlpnCase& c = GetParam();
    TestCa ca;
    TempDir root;
    Nginx nginx(root.path(), c.listen, tlsServerBlock(ca));
    transport::TransportSettings settings;
    settings.caFile = ca.caFile().string();
    Attempt attempt = connectOnce(nginx.port(), settings, c.offerHttp2);
    ASSERT_EQ(attempt.failure, "");
    EXPECT_EQ(attempt.protocol, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Alpn,
    testing::Values(AlpnCase{"Http2WhenOfferedToAnHttp2Upstream", "ssl http2", true, transport::Protocol::http2},
                    AlpnCase{"Http1WhenNotOffered", "ssl http2", false, transport::Protocol::http1},
                    AlpnCase{"Http1FromAnHttp1Upstream", "ssl", true, transport::Protocol::http1}),
    byName);

// A peer that accepts the connection and never answers the handshake: the
// handshake's own limit ends it (the connect limit is far off), and the
// connection is closed.
TEST(TlsHandshake, AStalledHandshakeEndsAtItsLimit) {
    std::promise<bool> closed;
    RawUpstream silent([&closed](Conn& conn) { closed.set_value(conn.waitClosed(20s)); });
    TestCa ca;
    transport::TransportSettings settings;
    settings.caFile = ca.caFile().string();
    settings.tlsHandshakeTimeout = std::chrono::milliseconds(300);
    const auto started = std::chrono::steady_clock::now();
    Attempt attempt = connectOnce(silent.port(), settings, false);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_EQ(attempt.failure, "TLS handshake with 127.0.0.1: timed out after 300 ms");
    EXPECT_TRUE(closed.get_future().get());
}

// --- a check in OpenSSL's place (Windows' chain engine on Windows) ---

// The server's certificate as the CA wrote it, in DER.
std::string serverCertificateDer(const TestCa& ca) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(ca.certFile().c_str(), "r"), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr),
                                                            X509_free);
    require(certificate != nullptr, "reading the server certificate");
    unsigned char* bytes = nullptr;
    const int size = i2d_X509(certificate.get(), &bytes);
    std::string der(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
    OPENSSL_free(bytes);
    return der;
}

struct CheckCase {
    std::string name;
    std::string altNames;                    // the upstream certificate's
    std::string host;                        // whom the relay connects to
    std::string refusal;                     // what the check answers: "" accepts
    std::optional<std::string> checkedName;  // the name the check is given; nullopt: it is not asked
    std::string failure;                     // "" connected
};

class ChainCheck : public testing::TestWithParam<CheckCase> {};

// The check gets the chain the server sent and the name to hold it to
// (none for an address, which the certificate's IP entries must carry
// before the check is asked), and decides: its reason is the failure's.
// It decides before the handshake ends: the server has not completed its
// side while the check runs, and never does when the check refuses.
TEST_P(ChainCheck, DecidesBeforeTheHandshakeEnds) {
    const CheckCase& c = GetParam();
    TestCa ca(c.altNames);
    std::atomic<bool> serverDone{false};
    TlsUpstreamServer upstream(ca, [&serverDone](TlsConn&) { serverDone = true; });
    std::optional<transport::PeerChain> seen;
    bool serverDoneWhileChecking = false;
    transport::TransportSettings settings;
    settings.chainCheck = [&](const transport::PeerChain& chain) -> transport::ChainVerdict {
        seen = chain;
        // The server would have its side done by now, had the client's
        // Finished gone before the verdict.
        std::this_thread::sleep_for(100ms);
        serverDoneWhileChecking = serverDone;
        if (!c.refusal.empty()) return c.refusal;
        return {};
    };
    Attempt attempt = connectOnce(upstream.port(), settings, false, c.host);
    EXPECT_EQ(attempt.failure, c.failure);
    ASSERT_EQ(seen.has_value(), c.checkedName.has_value());
    if (seen) {
        EXPECT_EQ(seen->serverName, *c.checkedName);
        ASSERT_FALSE(seen->certificates.empty());
        EXPECT_EQ(seen->certificates.front(), serverCertificateDer(ca));
        EXPECT_FALSE(serverDoneWhileChecking);
    }
    if (!c.failure.empty()) {
        EXPECT_FALSE(serverDone);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChainCheck,
    testing::Values(CheckCase{"ANameItAccepts", "DNS:localhost", "localhost", "", "localhost", ""},
                    CheckCase{"ANameItRefuses", "DNS:localhost", "localhost", "not in this store", "localhost",
                              "TLS handshake with localhost: certificate verify failed: not in this store"},
                    CheckCase{"AnAddressTheCertificateCarries", "IP:127.0.0.1", "127.0.0.1", "", "", ""},
                    CheckCase{"AnAddressTheCertificateLacks", "DNS:localhost", "127.0.0.1", "", std::nullopt,
                              "TLS handshake with 127.0.0.1: certificate verify failed: IP address mismatch"}),
    byName);

// A check that does not answer within the handshake's limit fails the
// handshake at the limit, and the loop goes on meanwhile: the failure comes
// while the check is still out.
TEST(ChainCheckTime, AnUnansweredCheckEndsTheHandshakeAtItsLimit) {
    TestCa ca;
    std::atomic<bool> serverDone{false};
    TlsUpstreamServer upstream(ca, [&serverDone](TlsConn&) { serverDone = true; });
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> checkReturned{false};
    transport::TransportSettings settings;
    settings.tlsHandshakeTimeout = 300ms;
    settings.chainCheck = [released, &checkReturned](const transport::PeerChain&) -> transport::ChainVerdict {
        released.wait_for(20s);
        checkReturned = true;
        return {};
    };
    boost::asio::io_context io;
    transport::Route route;
    route.host = "localhost";
    route.port = upstream.port();
    route.tls = true;
    transport::Connector connector(io.get_executor(), route, settings);
    std::string failure;
    bool failedWhileChecking = false;
    auto run = [&]() -> boost::asio::awaitable<void> {
        auto made = co_await connector.connect(false);
        failedWhileChecking = !checkReturned;
        if (!made) failure = made.error();
        release.set_value();  // the loop ends once the check is back
    };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    io.run();
    EXPECT_EQ(failure, "TLS handshake with localhost: timed out after 300 ms");
    EXPECT_TRUE(failedWhileChecking);
    EXPECT_TRUE(checkReturned);
    EXPECT_FALSE(serverDone);
}

// --- resumed sessions ---

const std::string kGreeting = "hello";

// The server's first bytes, then it waits for the client's end: a TLS 1.3
// server's tickets come before them, so a client that has read them has
// its tickets too.
void greet(TlsConn& conn) {
    if (conn.write(kGreeting) && conn.flush()) conn.readHead();
}

transport::Route tlsRoute(const std::string& host, std::uint16_t port) {
    transport::Route route;
    route.host = host;
    route.port = port;
    route.tls = true;
    return route;
}

// Connections through one connector, one after the other on one event loop,
// each offering h2 or not as `offersHttp2` says. Each reads the server's
// greeting and then ends as the relay ends a connection: without
// close_notify.
std::vector<Attempt> connectInTurn(const transport::Route& route, const transport::TransportSettings& settings,
                                   const std::vector<bool>& offersHttp2) {
    boost::asio::io_context io;
    transport::Connector connector(io.get_executor(), route, settings);
    std::vector<Attempt> attempts;
    auto run = [&]() -> boost::asio::awaitable<void> {
        for (const bool offerHttp2 : offersHttp2) {
            Attempt& attempt = attempts.emplace_back();
            auto made = co_await connector.connect(offerHttp2);
            if (!made) {
                attempt.failure = made.error();
                continue;
            }
            attempt.protocol = made->protocol;
            std::string greeting(kGreeting.size(), '\0');
            auto [ec, n] = co_await boost::asio::async_read(made->stream, boost::asio::buffer(greeting),
                                                            boost::asio::as_tuple(boost::asio::use_awaitable));
            if (greeting != kGreeting) attempt.failure = "no greeting: " + ec.message();
        }
    };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    io.run();
    return attempts;
}

// A check that accepts every chain, counting the times it is asked.
transport::ChainCheck countingCheck(std::atomic<int>& checks) {
    return [&checks](const transport::PeerChain&) -> transport::ChainVerdict {
        ++checks;
        return {};
    };
}

struct ResumptionCase {
    std::string name;
    int maxVersion;  // the server's
    ServerSessions sessions;
    bool chainCheck;  // a check in OpenSSL's place, counted; else OpenSSL verifies
    int resumed;      // of the three connections
};

class Resumption : public testing::TestWithParam<ResumptionCase> {};

// Three connections through one connector: each after the first resumes
// when the server takes its session back, and the certificate is checked
// on every full handshake, on none resumed. ALPN is negotiated anew on a
// resumed handshake: the second connection offers http/1.1 alone after a
// session that had h2.
TEST_P(Resumption, NewConnectionsResumeAndEveryFullHandshakeIsChecked) {
    const ResumptionCase& c = GetParam();
    TestCa ca;
    TlsUpstreamServer upstream(ca, greet, {.maxVersion = c.maxVersion, .sessions = c.sessions, .selectsHttp2 = true});
    std::atomic<int> checks{0};
    transport::TransportSettings settings;
    if (c.chainCheck)
        settings.chainCheck = countingCheck(checks);
    else
        settings.caFile = ca.caFile().string();
    const auto attempts = connectInTurn(tlsRoute("127.0.0.1", upstream.port()), settings, {true, false, true});
    const transport::Protocol expected[] = {transport::Protocol::http2, transport::Protocol::http1,
                                            transport::Protocol::http2};
    ASSERT_EQ(attempts.size(), 3u);
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        EXPECT_EQ(attempts[i].failure, "") << i;
        EXPECT_EQ(attempts[i].protocol, expected[i]) << i;
    }
    EXPECT_EQ(upstream.connections(), 3);
    EXPECT_EQ(upstream.resumed(), c.resumed);
    if (c.chainCheck) {
        EXPECT_EQ(checks, 3 - c.resumed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Resumption,
    testing::Values(
        ResumptionCase{"Tls13TicketsResume", TLS1_3_VERSION, ServerSessions::resumed, true, 2},
        ResumptionCase{"Tls12SessionResumesAgain", TLS1_2_VERSION, ServerSessions::resumed, true, 2},
        // Its one ticket serves the second connection alone.
        ResumptionCase{"Tls13TicketIsOfferedOnce", TLS1_3_VERSION, ServerSessions::oneTicket, true, 1},
        ResumptionCase{"Tls13DeclinedGivesFullHandshakes", TLS1_3_VERSION, ServerSessions::declined, true, 0},
        ResumptionCase{"Tls12DeclinedGivesFullHandshakes", TLS1_2_VERSION, ServerSessions::declined, true, 0},
        ResumptionCase{"Tls13VerifiedByOpenSsl", TLS1_3_VERSION, ServerSessions::resumed, false, 2},
        ResumptionCase{"Tls12VerifiedByOpenSsl", TLS1_2_VERSION, ServerSessions::resumed, false, 2}),
    byName);

// Through an https proxy the proxy's session and the upstream's (inside
// the proxy's TLS) resume each with its own peer, and each peer is checked
// once, on its full handshake.
TEST(ResumptionThroughAProxy, TheProxysAndTheUpstreamsSessionsResumeApart) {
    TestCa proxyCa;
    TestCa upstreamCa("DNS:upstream.test");
    TlsUpstreamServer upstream(upstreamCa, greet, {.selectsHttp2 = true});
    RawUpstream plain([&upstream](Conn& conn) {
        conn.readHead();
        conn.write("HTTP/1.1 200 Connection established\r\n\r\n");
        conn.relayTo(upstream.port());
    });
    TlsUpstreamServer proxy(proxyCa, [port = plain.port()](TlsConn& conn) { conn.relayTo(port); });
    std::atomic<int> checks{0};
    transport::TransportSettings settings;
    settings.chainCheck = countingCheck(checks);
    transport::Route route = tlsRoute("upstream.test", 443);
    route.proxy = transport::HttpProxy{.host = "127.0.0.1", .port = proxy.port(), .tls = true, .tunnel = true};
    const auto attempts = connectInTurn(route, settings, {true, true});
    ASSERT_EQ(attempts.size(), 2u);
    for (const Attempt& attempt : attempts) {
        EXPECT_EQ(attempt.failure, "");
        EXPECT_EQ(attempt.protocol, transport::Protocol::http2);
    }
    EXPECT_EQ(proxy.connections(), 2);
    EXPECT_EQ(proxy.resumed(), 1);
    EXPECT_EQ(upstream.resumed(), 1);
    EXPECT_EQ(checks, 2);
}

// --- the upstream's end ---

struct EndCase {
    std::string name;
    std::string answer;  // sent whole, then the connection ends without close_notify
    int curlExit;
    std::string body;
};

class EndWithoutCloseNotify : public testing::TestWithParam<EndCase> {};

// Many servers end a TLS connection without close_notify. As for curl, that
// ends an answer that runs to the connection's end; one framed by its
// length still fails when it comes short.
TEST_P(EndWithoutCloseNotify, EndsAnAnswerAsItsFramingSays) {
    const EndCase& c = GetParam();
    TestCa ca;
    TlsUpstreamServer upstream(ca, [&c](TlsConn& conn) {
        if (!conn.readHead().empty() && conn.write(c.answer)) conn.flush();
    });
    Relay relay("https://127.0.0.1:" + std::to_string(upstream.port()) + "/p",
                {"SSL_CERT_FILE=" + ca.caFile().string()});
    CurlClient client;
    CurlResult r = client.run({relay.url("/")});
    EXPECT_EQ(r.exitCode, c.curlExit) << r.trace << relay.log();
    EXPECT_EQ(r.body, c.body);
    if (c.curlExit == 0)
        EXPECT_EQ(relay.log().find("read error"), std::string::npos) << relay.log();
    else
        EXPECT_NE(relay.logWith("read error").find("read error"), std::string::npos) << relay.log();
}

INSTANTIATE_TEST_SUITE_P(Cases, EndWithoutCloseNotify,
                         testing::Values(EndCase{"AnAnswerToTheEnd",
                                                 "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody to the end", 0,
                                                 "body to the end"},
                                         // curl: 18, a transfer closed with data outstanding.
                                         EndCase{"AnAnswerShortOfItsLength",
                                                 "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", 18, "short"}),
                         byName);

}  // namespace
}  // namespace relay_test
