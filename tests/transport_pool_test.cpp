// The upstream connections the relay keeps: an HTTP/1.1 connection goes
// back to the pool the moment its answer is complete and the next request
// reuses it; at most two stay idle, and connections in use never push an
// idle one out; an idle connection on which anything arrives (bytes past an
// answer, the upstream's close) is retired, while TLS's own messages keep it
// (read through TLS, and through both TLS layers inside an https proxy's);
// a request that finds none idle takes one given back in the same round;
// HTTP/2 connections are shared by concurrent requests, count against the
// same idle bound, and end when their idle time is up.
//
// Requests are written byte for byte from this process, which the process
// check admits because this test binary's file name carries the word.

#include "support/curl_client.hpp"
#include "support/files.hpp"
#include "support/h2_upstream.hpp"
#include "support/in_process_relay.hpp"
#include "support/nginx.hpp"
#include "support/raw_upstream.hpp"
#include "support/relay.hpp"
#include "support/table_rows.hpp"
#include "support/test_ca.hpp"
#include "support/tls_client.hpp"
#include "support/tls_upstream.hpp"
#include "transport/upstream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace relay_test {
namespace {

using relay_test::PrintTo;
using transport::ConnectionLease;
using transport::Ending;
using transport::Purpose;
using transport::Route;
using transport::TransportSettings;
using transport::Upstream;

// One request on a connection of its own; all that arrives until it closes.
std::string get(Relay& relay, const std::string& target) {
    TlsClient client(relay.port());
    client.send(withToken("GET " + target + " HTTP/1.1", "Connection: close\r\n"));
    return client.readAll(5s);
}

// The same through a relay in this process, which has no gate.
std::string exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit = 20s) {
    TlsClient client(port);
    client.send(request);
    return client.readAll(limit);
}

// nginx over TLS with the CA's server certificate.
std::string tlsServerBlock(const TestCa& ca) {
    return "    ssl_certificate " + ca.certFile().string() + ";\n    ssl_certificate_key " + ca.keyFile().string() +
           ";\n";
}

// Each request nginx logged, as "$request|$server_protocol|$connection|...":
// its protocol and the number of the connection it came on.
struct Logged {
    std::string protocol, connection;
};

std::vector<Logged> loggedRequests(const std::string& accessLog) {
    std::vector<Logged> requests;
    std::istringstream lines(accessLog);
    for (std::string line; std::getline(lines, line);) {
        std::size_t a = line.find('|'), b = line.find('|', a + 1), c = line.find('|', b + 1);
        if (c != std::string::npos) requests.push_back({line.substr(a + 1, b - a - 1), line.substr(b + 1, c - b - 1)});
    }
    return requests;
}

// The connections the requests came on, each request of `protocol`.
std::set<std::string> connectionsIn(const std::vector<Logged>& requests, const std::string& protocol) {
    std::set<std::string> connections;
    for (const Logged& r : requests) {
        EXPECT_EQ(r.protocol, protocol) << r.connection;
        connections.insert(r.connection);
    }
    return connections;
}

// A count that one side of a test raises as it reaches each step, and the
// other waits on: the order of events between the test and its upstream,
// without guessing how long a step takes.
class Steps {
public:
    void next() {
        std::lock_guard lock(mutex_);
        ++done_;
        reached_.notify_all();
    }
    // Whether `n` steps were reached within `limit` (far above any delay: a
    // broken build alone runs into it).
    bool waitFor(int n, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return reached_.wait_for(lock, limit, [&] { return done_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable reached_;
    int done_ = 0;
};

// --- the pool on its own ---

// A request that finds no idle connection, in the round of the event loop
// in which another request's connection is given back, gets that one rather
// than opening a new one (which would push the given-back one out of a full
// pool under load).
TEST(ConnectionPool, AConnectionGivenBackInTheSameRoundGoesToARequestWaitingForOne) {
    using namespace relay_test;
    RawUpstream upstream([](Conn& conn) { conn.waitClosed(20s); });
    boost::asio::io_context io;
    Route route;
    route.host = "127.0.0.1";
    route.port = upstream.port();
    auto reached = Upstream::reach(io.get_executor(), route, TransportSettings{});
    ASSERT_TRUE(reached) << reached.error();
    Upstream& owner = **reached;
    // An exchange that leaves the connection fit for the next.
    const Ending complete{.answerComplete = true, .keepAlive = true, .http11 = true, .requestComplete = true};
    std::string failure;
    boost::asio::ip::tcp::endpoint firstEnd, secondEnd;
    bool secondReused = false;
    auto run = [&]() -> boost::asio::awaitable<void> {
        auto first = co_await owner.lease(Purpose::exchange);
        if (!first) {
            failure = first.error();
            co_return;
        }
        auto& firstLease = std::get<ConnectionLease>(*first);
        firstEnd = firstLease.stream.socket().local_endpoint();
        // Given back later in this round, after the next lease has begun.
        boost::asio::post(io, [&, lease = std::move(firstLease)]() mutable {
            EXPECT_EQ(owner.release(std::move(lease), complete), "");
        });
        auto second = co_await owner.lease(Purpose::exchange);
        if (!second) {
            failure = second.error();
            co_return;
        }
        auto& secondLease = std::get<ConnectionLease>(*second);
        secondEnd = secondLease.stream.socket().local_endpoint();
        secondReused = secondLease.reused;
        EXPECT_EQ(owner.counts().opened, 1u);
        EXPECT_EQ(owner.counts().inUse, 1u);
    };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    io.run_for(std::chrono::seconds(20));
    ASSERT_EQ(failure, "");
    EXPECT_EQ(secondEnd, firstEnd);
    EXPECT_TRUE(secondReused);
    EXPECT_EQ(owner.counts().idle, 0u);
}

// --- reuse ---

TEST(IdlePool, RequestsReuseOneUpstreamConnection) {
    RecordingUpstream upstream;
    Relay relay(localUrl(upstream.port(), "/p"));
    CurlClient client;
    for (int i = 0; i < 5; ++i) {
        CurlResult r = client.run({relay.url("/")});
        ASSERT_EQ(lastStatus(r.headers), 200) << r.trace << relay.log();
    }
    EXPECT_EQ(upstream.heads().size(), 5u);
    EXPECT_EQ(upstream.connections(), 1);
}

// At one connection, a long run of keep-alive requests uses one upstream
// connection: none is retired while healthy.
TEST(IdlePool, OneClientAtATimeUsesOneConnection) {
    RecordingUpstream upstream;
    Relay relay(localUrl(upstream.port()));
    TlsClient client(relay.port());
    // One request after another, and then pipelined, which keeps the relay
    // busy while answers arrive.
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(client.send(withToken("GET /" + std::to_string(i) + " HTTP/1.1")));
        std::string answer = client.readUntil("\r\n\r\nok", 10s);
        ASSERT_TRUE(answer.ends_with("\r\n\r\nok")) << i << answer << relay.log();
        client.take();
    }
    std::string all;
    for (int i = 0; i < 500; ++i) all += withToken("GET /" + std::to_string(i) + " HTTP/1.1");
    ASSERT_TRUE(client.send(all + withToken("GET /last HTTP/1.1", "Connection: close\r\n")));
    std::string answers = client.readAll(60s);
    std::size_t count = 0;
    for (std::size_t at = answers.find("\r\n\r\nok"); at != std::string::npos; at = answers.find("\r\n\r\nok", at + 1))
        ++count;
    EXPECT_EQ(count, 501u) << relay.log();
    EXPECT_EQ(upstream.connections(), 1);
}

// --- the idle bound ---

// An upstream that tells open connections apart: each connection's state is
// kept, and "?stream" answers as an endless event stream.
class CountingUpstream {
public:
    CountingUpstream()
        : raw_([this](Conn& conn) {
              {
                  std::lock_guard lock(mutex_);
                  ++open_;
              }
              serve(conn);
              std::lock_guard lock(mutex_);
              --open_;
          }) {}
    std::uint16_t port() const { return raw_.port(); }
    int accepted() const { return raw_.connections(); }
    int open() const {
        std::lock_guard lock(mutex_);
        return open_;
    }
    // The number of open connections once it has held still for a moment.
    int openWhenSettled() const {
        int last = -1;
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(50ms);
            int now = open();
            if (now == last) return now;
            last = now;
        }
        return last;
    }

private:
    void serve(Conn& conn) {
        for (;;) {
            std::string head = conn.readHead();
            if (head.empty()) return;
            if (requestLine(head).find("?stream") != std::string::npos) {
                conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: open\n\n");
                conn.waitClosed(60s);
                return;
            }
            if (requestLine(head).find("?slow") != std::string::npos) std::this_thread::sleep_for(300ms);
            if (!respond(conn, 200, "", "ok")) return;
        }
    }
    mutable std::mutex mutex_;
    int open_ = 0;
    RawUpstream raw_;
};

TEST(IdlePool, ConnectionsInUseNeverForceAnIdleOneClosed) {
    CountingUpstream upstream;
    Relay relay(localUrl(upstream.port()));
    std::vector<std::unique_ptr<TlsClient>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<TlsClient>(relay.port()));
        streams.back()->send(withToken("GET /?stream HTTP/1.1"));
        ASSERT_NE(streams.back()->readUntil("data: open").find("data: open"), std::string::npos);
    }
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(get(relay, "/").ends_with("\r\n\r\nok"));
    EXPECT_EQ(upstream.accepted(), 3 + 1);
}

TEST(IdlePool, AtMostTwoIdleConnectionsStayOpen) {
    CountingUpstream upstream;
    Relay relay(localUrl(upstream.port()));
    std::vector<std::future<std::string>> together;
    for (int i = 0; i < 16; ++i)
        together.push_back(std::async(std::launch::async, [&] { return get(relay, "/?slow"); }));
    for (auto& f : together) ASSERT_TRUE(f.get().ends_with("\r\n\r\nok"));
    EXPECT_GE(upstream.accepted(), 8);  // they did run side by side
    EXPECT_EQ(upstream.openWhenSettled(), 2);
    // The two are the ones reused next.
    int before = upstream.accepted();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(get(relay, "/").ends_with("\r\n\r\nok"));
    EXPECT_EQ(upstream.accepted(), before);
}

// --- what arrives on an idle connection ---

struct SpillCase {
    std::string name;
    std::string method;
    std::string first;  // the answer, sent at once
    std::string spill;  // sent on the same connection once the answer reached the client
};

class AnswerSpill : public testing::TestWithParam<SpillCase> {};

// One connection's answer never reaches another client.
TEST_P(AnswerSpill, AConnectionThatSentMoreIsNeverReused) {
    const SpillCase& c = GetParam();
    // The spill follows once the answer has reached the client (the
    // connection is back in the pool by then), and the later requests wait
    // until it has been sent.
    std::promise<void> answered, spilt;
    std::shared_future<void> answeredSeen = answered.get_future().share();
    RawUpstream upstream([&c, answeredSeen, &spilt](Conn& conn) {
        bool spilled = false;
        for (;;) {
            std::string head = conn.readHead();
            if (head.empty()) return;
            if (!spilled && requestLine(head).find("?spill") != std::string::npos) {
                conn.write(c.first);
                answeredSeen.wait_for(5s);
                conn.write(c.spill);
                spilled = true;
                spilt.set_value();
                continue;
            }
            respond(conn, 200, "", "fresh");
        }
    });
    Relay relay(localUrl(upstream.port()));
    TlsClient first(relay.port());
    first.send(withToken(c.method + " /?spill HTTP/1.1", "Connection: close\r\n"));
    std::string answer = first.readAll(5s);
    answered.set_value();
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    ASSERT_EQ(spilt.get_future().wait_for(10s), std::future_status::ready);
    // Later requests, one after another and all at once.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(get(relay, "/").ends_with("\r\n\r\nfresh")) << i;
    std::vector<std::future<std::string>> together;
    for (int i = 0; i < 10; ++i) together.push_back(std::async(std::launch::async, [&] { return get(relay, "/"); }));
    for (auto& f : together) {
        std::string text = f.get();
        EXPECT_TRUE(text.ends_with("\r\n\r\nfresh")) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerSpill,
    testing::Values(SpillCase{"bodyAfterHead", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 48\r\n\r\n",
                              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEVIL!"},
                    SpillCase{"moreThanTheLength", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEVIL!"}),
    byName);

// An upstream may close an idle connection just as the relay sends a
// request on it. A request without a body then goes again, once, on a new
// connection; one with a body is never sent twice.
TEST(IdlePool, AnIdleConnectionClosedUnderARequestIsRetriedOnlyWithoutABody) {
    std::atomic<int> answered{0}, dropped{0}, posts{0};
    // One answer per connection; the next request on it is read, then the
    // connection closes unanswered.
    RawUpstream upstream([&](Conn& conn) {
        for (bool first = true;; first = false) {
            std::string head = conn.readHead();
            if (head.empty()) return;
            if (requestLine(head).starts_with("POST")) {
                ++posts;
                conn.readExact(1);
            }
            if (!first) {
                ++dropped;
                return;
            }
            // Counted before it is sent: the client may check the count
            // as soon as the answer arrives.
            ++answered;
            respond(conn, 200, "", "ok");
        }
    });
    Relay relay(localUrl(upstream.port()));
    TlsClient client(relay.port());
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(client.send(withToken("GET /" + std::to_string(i) + " HTTP/1.1")));
        std::string answer = client.readUntil("\r\n\r\nok", 10s);
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with("\r\n\r\nok"))
            << i << answer << relay.log();
        client.take();
    }
    EXPECT_EQ(answered.load(), 20);
    EXPECT_GE(dropped.load(), 1);  // the case did occur
    EXPECT_EQ(relay.log().find("proxy error"), std::string::npos) << relay.log();

    // The idle connection left by the last answer takes the POST and closes.
    ASSERT_TRUE(client.send(withToken("POST /p HTTP/1.1", "Content-Length: 1\r\n") + "x"));
    std::string answer = client.readUntil("\r\n\r\n", 10s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer << relay.log();
    EXPECT_EQ(posts.load(), 1);
}

// --- idle TLS connections ---

// A keep-alive client's requests, one after another, go on one upstream
// connection, though nginx sends session tickets after each handshake.
TEST(IdleTlsConnections, SequentialRequestsReuseOneConnection) {
    TestCa ca;
    TempDir root;
    writeFile(root / "index.html", "secret page\n");
    Nginx nginx(root.path(), "ssl", tlsServerBlock(ca));
    Relay relay("https://127.0.0.1:" + std::to_string(nginx.port()) + "/index.html",
                {"SSL_CERT_FILE=" + ca.caFile().string()});
    TlsClient client(relay.port());
    constexpr int requests = 20;
    for (int i = 0; i < requests; ++i) {
        ASSERT_TRUE(client.send(withToken("GET / HTTP/1.1")));
        std::string answer = client.readUntil("secret page\n");
        ASSERT_TRUE(answer.ends_with("\r\n\r\nsecret page\n")) << i << answer << relay.log();
        client.take();
    }
    std::vector<Logged> logged = loggedRequests(nginx.accessLogWith(std::string(requests, '\n')));
    // nginx may log a request just after its answer: the last may lag.
    for (int i = 0; i < 100 && logged.size() < requests; ++i) {
        std::this_thread::sleep_for(50ms);
        logged = loggedRequests(nginx.accessLog());
    }
    ASSERT_EQ(logged.size(), static_cast<std::size_t>(requests));
    EXPECT_EQ(connectionsIn(logged, "HTTP/1.1").size(), 1u) << nginx.accessLog();
}

// TLS messages that carry no data, sent while the connection is idle, leave
// it as good as it was.
TEST(IdleTlsConnections, TlsMessagesBetweenAnswersKeepTheConnection) {
    TestCa ca;
    // The messages follow each answer once the client has it (the
    // connection is idle by then), and the next request waits until they
    // have been sent: they wait on the idle connection before it is taken.
    Steps answered, messagesSent;
    TlsUpstreamServer upstream(ca, [&answered, &messagesSent](TlsConn& conn) {
        for (int i = 1; !conn.readHead().empty(); ++i) {
            if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") || !conn.flush()) return;
            if (!answered.waitFor(i) || !conn.sendTlsMessages()) return;
            messagesSent.next();
        }
    });
    Relay relay("https://127.0.0.1:" + std::to_string(upstream.port()) + "/p",
                {"SSL_CERT_FILE=" + ca.caFile().string()});
    TlsClient client(relay.port());
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(client.send(withToken("GET / HTTP/1.1")));
        std::string answer = client.readUntil("\r\n\r\nok");
        ASSERT_TRUE(answer.ends_with("\r\n\r\nok")) << i << answer << relay.log();
        client.take();
        answered.next();
        ASSERT_TRUE(messagesSent.waitFor(i)) << "no TLS messages after answer " << i << relay.log();
    }
    EXPECT_EQ(upstream.connections(), 1) << relay.log();
}

// Bytes past an answer that arrived with it sit in the TLS layer, where the
// socket no longer shows them: the connection is still never reused, so
// they never reach the client of a later request.
TEST(IdleTlsConnections, BytesPastAnAnswerRetireTheConnection) {
    TestCa ca;
    std::atomic<int> accepted{0};
    TlsUpstreamServer upstream(ca, [&accepted](TlsConn& conn) {
        const bool first = accepted++ == 0;
        while (!conn.readHead().empty()) {
            if (!first) {
                if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood") || !conn.flush()) return;
                continue;
            }
            // Two TLS records in one piece: the answer, and one more.
            if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") ||
                !conn.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil") || !conn.flush())
                return;
        }
    });
    Relay relay("https://127.0.0.1:" + std::to_string(upstream.port()) + "/p",
                {"SSL_CERT_FILE=" + ca.caFile().string()});
    TlsClient client(relay.port());
    ASSERT_TRUE(client.send(withToken("GET /1 HTTP/1.1")));
    std::string answer = client.readUntil("\r\n\r\nok");
    ASSERT_TRUE(answer.ends_with("\r\n\r\nok")) << answer << relay.log();
    client.take();
    ASSERT_TRUE(client.send(withToken("GET /2 HTTP/1.1")));
    answer = client.readUntil("\r\n\r\ngood");
    EXPECT_TRUE(answer.ends_with("\r\n\r\ngood")) << answer << relay.log();
    EXPECT_EQ(upstream.connections(), 2);
}

// Every proxy variable but `set` cleared, so that the machine's own play no
// part.
std::vector<std::string> proxyEnv(const std::vector<std::string>& set) {
    std::vector<std::string> env = {"HTTP_PROXY=",  "http_proxy=", "NO_PROXY=",  "no_proxy=",      "HTTPS_PROXY=",
                                    "https_proxy=", "ALL_PROXY=",  "all_proxy=", "REQUEST_METHOD="};
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

// An idle connection with TLS inside TLS (an https upstream through an
// https proxy's tunnel) is judged through both: the upstream's TLS
// messages while idle keep it, bytes past an answer (held in the inner
// TLS's buffers) retire it.
TEST(IdleTlsConnections, TlsInsideAProxysTlsIsJudgedThroughBothLayers) {
    TestCa proxyCa;
    TestCa upstreamCa("DNS:upstream.test");
    std::atomic<int> accepted{0};
    // What the first connection had put on the wire after each of its
    // answers (the second answer's bytes past it included).
    std::atomic<std::uint64_t> upstreamWrote{0};
    Steps answered, written;
    TlsUpstreamServer upstream(upstreamCa, [&](TlsConn& conn) {
        const bool first = accepted++ == 0;
        for (int request = 1; !conn.readHead().empty(); ++request) {
            if (!first) {
                if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood") || !conn.flush()) return;
                continue;
            }
            if (request == 1) {
                // The TLS messages follow once the client has the answer.
                if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") || !conn.flush() ||
                    !answered.waitFor(1) || !conn.sendTlsMessages())
                    return;
            } else if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") ||
                       !conn.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil") || !conn.flush()) {
                return;
            }
            upstreamWrote = conn.bytesOnTheWire();
            written.next();
        }
    });
    // An https proxy: TLS in front of a plain one that tunnels to the
    // upstream.
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    RawUpstream plain([&upstream, &established](Conn& conn) {
        conn.readHead();
        conn.write(established);
        conn.relayTo(upstream.port());
    });
    TlsUpstreamServer proxy(proxyCa, [port = plain.port()](TlsConn& conn) { conn.relayTo(port); });
    // Whether the proxy has passed on all the first connection wrote up to
    // its `step`th answer (the tunnel's answer, then the upstream's bytes):
    // the relay has it all then, before its next request goes.
    auto passedOn = [&](int step) {
        if (!written.waitFor(step)) return false;
        for (int i = 0; i < 2000 && proxy.bytesFlushed() < established.size() + upstreamWrote; ++i)
            std::this_thread::sleep_for(10ms);
        return proxy.bytesFlushed() == established.size() + upstreamWrote;
    };
    TempDir dir;
    writeFile(dir / "bundle.pem", readFile(proxyCa.caFile()) + readFile(upstreamCa.caFile()));
    Relay relay("https://upstream.test/p", proxyEnv({"HTTPS_PROXY=https://127.0.0.1:" + std::to_string(proxy.port()),
                                                     "SSL_CERT_FILE=" + (dir / "bundle.pem").string()}));
    TlsClient client(relay.port());

    // The first answer, then TLS messages while the connection is idle:
    // they keep it for the second request, whose answer brings bytes past
    // it and so retires it before the third.
    const char* expected[] = {"\r\n\r\nok", "\r\n\r\nok", "\r\n\r\ngood"};
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(client.send(withToken("GET / HTTP/1.1")));
        std::string answer = client.readUntil(expected[i - 1]);
        ASSERT_TRUE(answer.ends_with(expected[i - 1])) << i << answer << relay.log();
        client.take();
        if (i == 1) answered.next();
        if (i < 3) {
            ASSERT_TRUE(passedOn(i)) << "the proxy held back what followed answer " << i << relay.log();
        }
    }
    EXPECT_EQ(upstream.connections(), 2) << relay.log();
    EXPECT_EQ(proxy.connections(), 2) << relay.log();
}

// --- HTTP/2 connections ---

H2Answer ok(std::string body) {
    H2Answer a;
    a.status = 200;
    a.body = std::move(body);
    return a;
}

// The connections to `port` once those over the idle bound have closed
// (they close as their streams end, a little after the last answer).
int settledConnectionsTo(std::uint16_t port) {
    int open = establishedTo(port);
    for (int i = 0; i < 400 && open > 2; ++i) {
        std::this_thread::sleep_for(50ms);
        open = establishedTo(port);
    }
    return open;
}

// Concurrent requests share HTTP/2 connections (a few streams each here),
// and idle HTTP/2 connections count against the idle bound of 2.
TEST(Http2Connections, ConcurrentRequestsShareConnectionsAndFewStayIdle) {
    RawUpstream slow([](Conn& conn) {
        std::string head = conn.readHead();
        if (head.empty()) return;
        std::this_thread::sleep_for(300ms);
        conn.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    TempDir root;
    TestCa ca;
    Nginx nginx(root.path(), "ssl http2",
                tlsServerBlock(ca) + "    http2_max_concurrent_streams 16;\n" +
                    "    location / { proxy_pass http://127.0.0.1:" + std::to_string(slow.port()) + "; }\n");
    Relay relay("https://127.0.0.1:" + std::to_string(nginx.port()) + "/p", {"SSL_CERT_FILE=" + ca.caFile().string()});
    constexpr int clients = 48;
    std::vector<std::future<std::string>> together;
    for (int i = 0; i < clients; ++i)
        together.push_back(std::async(std::launch::async, [&] {
            TlsClient client(relay.port());
            client.send(withToken("GET / HTTP/1.1", "Connection: close\r\n"));
            return client.readAll(30s);
        }));
    for (auto& f : together) {
        std::string answer = f.get();
        ASSERT_TRUE(answer.ends_with("\r\n\r\nok")) << answer << relay.log();
    }
    const std::string log = nginx.accessLog();
    const std::set<std::string> connections = connectionsIn(loggedRequests(log), "HTTP/2.0");
    // 48 requests at 16 streams per connection need 3; more open while the
    // first ones are set up, the more so on a busy machine (up to 10 seen).
    // Without sharing, nearly every request opened its own (22 and more).
    EXPECT_LE(connections.size(), static_cast<std::size_t>(clients / 3)) << log;
    EXPECT_LE(settledConnectionsTo(nginx.port()), 2) << connections.size() << " connections opened";
}

// 200 clients at once share a few connections (nginx allows 16 streams on
// each here); at most 2 stay idle.
TEST(Http2Connections, TwoHundredClientsShareAFewConnections) {
    RawUpstream slow([](Conn& conn) {
        std::string head = conn.readHead();
        if (head.empty()) return;
        std::this_thread::sleep_for(200ms);
        conn.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    TempDir root;
    TestCa ca;
    Nginx nginx(root.path(), "ssl http2",
                tlsServerBlock(ca) +
                    "    http2_max_concurrent_streams 16;\n    location / { proxy_pass http://127.0.0.1:" +
                    std::to_string(slow.port()) + "; }\n");
    InProcessRelay relay(nginx.port(), &ca);
    constexpr int clients = 200;
    std::vector<std::future<std::string>> together;
    for (int i = 0; i < clients; ++i)
        together.push_back(std::async(std::launch::async, [&] {
            return exchange(relay.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 60s);
        }));
    for (auto& f : together) {
        std::string answer = f.get();
        ASSERT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
    }
    const std::set<std::string> connections = connectionsIn(loggedRequests(nginx.accessLog()), "HTTP/2.0");
    // 200 at 16 streams each need 13; one connection is set up at a time.
    EXPECT_LE(connections.size(), 20u);
    EXPECT_LE(settledConnectionsTo(nginx.port()), 2) << connections.size() << " connections opened";
}

// An idle HTTP/2 connection is closed when its idle time is up (1 s here).
TEST(Http2Connections, AnIdleConnectionEndsWhenItsTimeIsUp) {
    H2Upstream upstream([](const H2Request&) { return ok("x"); });
    transport::TransportSettings settings;
    settings.idleConnectionSeconds = 1;
    InProcessRelay relay(upstream.port(), nullptr, settings);
    EXPECT_TRUE(
        exchange(relay.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").ends_with("x\r\n0\r\n\r\n"));
    int open = -1;
    for (int i = 0; i < 400 && open != 0; ++i) {
        std::this_thread::sleep_for(50ms);
        open = establishedTo(upstream.port());
    }
    EXPECT_EQ(open, 0);
    EXPECT_EQ(upstream.connections(), 1);
}

}  // namespace
}  // namespace relay_test
