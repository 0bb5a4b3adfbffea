// A path to the upstream that goes silent (no FIN, no RST: a NAT mapping
// lost in sleep, another network) ends a request in bounded time, on
// HTTP/1.1 and on HTTP/2; a path that comes back in time costs nothing; a
// change of the machine's addresses retires the idle connections.
//
// Each test runs in a network namespace of its own (support/in_netns.sh),
// where routing rules make one connection's packets vanish both ways while
// every other connection goes on. The relay runs in this process, with
// bounds of a few seconds instead of the shipped 10 to 30.

#include "support/h2_upstream.hpp"
#include "support/in_process_relay.hpp"
#include "support/raw_upstream.hpp"
#include "support/sockets.hpp"
#include "support/table_rows.hpp"
#include "support/tls_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>

namespace {

using namespace relay_test;
using namespace std::chrono_literals;
using relay_test::PrintTo;

bool inOwnNetwork() {
    const char* where = std::getenv("RELAY_NETNS");
    return where && std::string(where) == "inside";
}

void shell(const std::string& command) { require(std::system(command.c_str()) == 0, command); }

// The local port of the one established connection to the upstream's
// `port` (the relay's, kept idle).
std::uint16_t relaysPortTo(std::uint16_t port) {
    const std::vector<Established> found = connectionsTo(port);
    require(found.size() == 1, "one connection to the upstream");
    return found.front().localPort;
}

// From now on the packets of the connection between these ports vanish,
// both ways: the path is silent, and nothing tells either end.
class Silence {
public:
    Silence(std::uint16_t relays, std::uint16_t upstreams) : relays_(relays), upstreams_(upstreams) {
        const std::string ports = std::to_string(relays) + " dport " + std::to_string(upstreams);
        const std::string back = std::to_string(upstreams) + " dport " + std::to_string(relays);
        shell("ip rule add pref 5 ipproto tcp sport " + ports + " blackhole");
        shell("ip rule add pref 6 ipproto tcp sport " + back + " blackhole");
    }
    ~Silence() { lift(); }
    void lift() {
        if (lifted_) return;
        lifted_ = true;
        std::system("ip rule del pref 5; ip rule del pref 6");
    }
    // The relay gave the connection up: the upstream's end, which never
    // heard of it, is ended too (its server's thread waits on it).
    void endUpstreamsEnd() {
        lift();
        std::system(("ss -K state established '( sport = :" + std::to_string(upstreams_) +
                     " and dport = :" + std::to_string(relays_) + " )' >/dev/null 2>&1")
                        .c_str());
    }

private:
    std::uint16_t relays_;
    std::uint16_t upstreams_;
    bool lifted_ = false;
};

transport::TransportSettings shortBounds() {
    transport::TransportSettings settings;
    settings.connectTimeout = 5s;
    settings.unacknowledgedTimeout = 2s;
    settings.http2Liveness = {.quiet = 1s, .stale = 1s, .pingAnswer = 2s};
    return settings;
}

std::string request(const std::string& method) {
    const std::string body = method == "POST" ? "posted" : "";
    std::string head = method + " /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n";
    if (!body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return head + "\r\n" + body;
}

int statusOf(const std::string& answer) {
    return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

std::string exchange(std::uint16_t relay, const std::string& method) {
    TlsClient client(relay);
    client.send(request(method));
    return client.readAll(60s);
}

// Either upstream, counted alike.
struct Upstream {
    virtual ~Upstream() = default;
    virtual std::uint16_t port() const = 0;
    virtual int connections() const = 0;
    virtual int requests() const = 0;
};

struct Http1Upstream : Upstream {
    RecordingUpstream server;
    std::uint16_t port() const override { return server.port(); }
    int connections() const override { return server.connections(); }
    int requests() const override { return static_cast<int>(server.heads().size()); }
};

struct Http2Upstream : Upstream {
    H2Upstream server{[](const H2Request&) {
        H2Answer answer;
        answer.status = 200;
        answer.body = "ok";
        return answer;
    }};
    std::uint16_t port() const override { return server.port(); }
    int connections() const override { return server.connections(); }
    int requests() const override { return server.requests(); }
};

std::unique_ptr<Upstream> upstreamFor(bool http2) {
    if (http2) return std::make_unique<Http2Upstream>();
    return std::make_unique<Http1Upstream>();
}

class Liveness : public testing::Test {
protected:
    void SetUp() override {
        if (!inOwnNetwork()) GTEST_SKIP() << "runs only in a network namespace of its own (support/in_netns.sh)";
    }
};

struct SilentCase {
    const char* name;
    bool http2;
    bool byPing;  // found out by an unanswered PING (else by unacknowledged data)
    const char* method;
    int status;       // what the client gets
    int connections;  // the upstream accepted, in all
    int requests;     // the upstream received, in all (the first request's included)
};

// One of the two ways to find a silent path, the other left too long to
// matter.
transport::TransportSettings foundOutBy(bool ping) {
    transport::TransportSettings settings = shortBounds();
    if (ping)
        settings.unacknowledgedTimeout = 120s;
    else
        settings.http2Liveness = {.quiet = 120s, .stale = 120s, .pingAnswer = 120s};
    return settings;
}

class SilentPath : public Liveness, public testing::WithParamInterface<SilentCase> {};

// A request that goes onto a kept connection whose path went silent ends
// within the bounds: a GET goes once more on a new connection and is
// answered; a POST, which the upstream may have acted on, gets 502 and never
// goes up twice.
TEST_P(SilentPath, EndsTheRequestAndNeverSendsItTwice) {
    const SilentCase& c = GetParam();
    LogCapture log;
    auto upstream = upstreamFor(c.http2);
    InProcessRelay relay(upstream->port(), nullptr, foundOutBy(c.byPing), c.http2);
    ASSERT_EQ(statusOf(exchange(relay.port(), "GET")), 200);
    Silence silence(relaysPortTo(upstream->port()), upstream->port());
    const std::string answer = exchange(relay.port(), c.method);
    silence.endUpstreamsEnd();
    EXPECT_EQ(statusOf(answer), c.status) << answer << log.text();
    EXPECT_EQ(upstream->connections(), c.connections) << log.text();
    EXPECT_EQ(upstream->requests(), c.requests) << log.text();
    // The 502 says why; a GET that went again says so.
    const std::string line = c.status != 502 ? "http: sending the request again: GET"
                             : c.byPing      ? "did not answer a PING"
                                             : "the upstream stopped acknowledging";
    EXPECT_NE(log.with(line).find(line), std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Paths, SilentPath,
                         testing::Values(SilentCase{"http1Get", false, false, "GET", 200, 2, 2},
                                         SilentCase{"http1Post", false, false, "POST", 502, 1, 1},
                                         SilentCase{"http2Get", true, false, "GET", 200, 2, 2},
                                         SilentCase{"http2Post", true, false, "POST", 502, 1, 1},
                                         SilentCase{"http2GetByPing", true, true, "GET", 200, 2, 2},
                                         SilentCase{"http2PostByPing", true, true, "POST", 502, 1, 1}),
                         byName);

// A dead HTTP/2 connection is not shared on: while one client's request is
// stuck on it, another client's request is answered over a new connection.
TEST_F(Liveness, ADeadHttp2ConnectionHoldsNoOtherClient) {
    LogCapture log;
    Http2Upstream upstream;
    InProcessRelay relay(upstream.port(), nullptr, foundOutBy(true), true);
    ASSERT_EQ(statusOf(exchange(relay.port(), "GET")), 200);
    Silence silence(relaysPortTo(upstream.port()), upstream.port());
    auto stuck = std::async(std::launch::async, [&] { return exchange(relay.port(), "POST"); });
    const std::string other = exchange(relay.port(), "GET");
    EXPECT_EQ(statusOf(other), 200) << other << log.text();
    EXPECT_EQ(statusOf(stuck.get()), 502) << log.text();
    silence.endUpstreamsEnd();
    EXPECT_EQ(upstream.connections(), 2) << log.text();
}

class ComingBack : public Liveness, public testing::WithParamInterface<bool> {};

// A path silent for less than the bound costs nothing: the request
// completes on the same connection once the packets flow again.
TEST_P(ComingBack, ARequestCompletesOnItsConnection) {
    const bool http2 = GetParam();
    LogCapture log;
    auto upstream = upstreamFor(http2);
    transport::TransportSettings settings = shortBounds();
    settings.unacknowledgedTimeout = 30s;
    settings.http2Liveness = {.quiet = 20s, .stale = 20s, .pingAnswer = 20s};
    InProcessRelay relay(upstream->port(), nullptr, settings, http2);
    ASSERT_EQ(statusOf(exchange(relay.port(), "GET")), 200);
    auto silence = std::make_unique<Silence>(relaysPortTo(upstream->port()), upstream->port());
    auto answer = std::async(std::launch::async, [&] { return exchange(relay.port(), "GET"); });
    // The path comes back while the request waits to be acknowledged.
    for (int i = 0; i < 1000 && connectionsTo(upstream->port()).at(0).unacknowledged == 0; ++i)
        std::this_thread::sleep_for(10ms);
    silence.reset();
    EXPECT_EQ(statusOf(answer.get()), 200) << log.text();
    EXPECT_EQ(upstream->connections(), 1) << log.text();
    EXPECT_EQ(upstream->requests(), 2) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Paths, ComingBack, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "http2" : "http1"; });

// A new address (another network, a VPN) makes the idle connections
// suspect: the next request goes over a new one.
TEST_F(Liveness, AnAddressChangeRetiresTheIdleConnections) {
    LogCapture log;
    Http1Upstream upstream;
    InProcessRelay relay(upstream.port(), nullptr, shortBounds(), false);
    ASSERT_EQ(statusOf(exchange(relay.port(), "GET")), 200);
    ASSERT_EQ(statusOf(exchange(relay.port(), "GET")), 200);
    ASSERT_EQ(upstream.connections(), 1) << "kept and reused while nothing changed";
    shell("ip addr add 10.200.0.3/32 dev lo");
    log.with("addresses changed");
    EXPECT_EQ(statusOf(exchange(relay.port(), "GET")), 200);
    EXPECT_EQ(upstream.connections(), 2) << log.text();
}

}  // namespace
