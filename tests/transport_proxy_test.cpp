// Proxies before the upstream: the proxy variables, the proxy URL and
// NO_PROXY as the relay reads them; CONNECT tunnels and SOCKS through the
// connector against raw proxies, each HTTP proxy case through a plain proxy
// and through the same proxy over TLS (an https proxy); and the whole
// program through raw proxies that record what they are sent.
//
// Requests are written byte for byte from this process, which the process
// check admits because this test binary's file name carries the word.

#include "io/base64.hpp"
#include "io/no_throw.hpp"
#include "support/curl_client.hpp"
#include "support/files.hpp"
#include "support/nginx.hpp"
#include "support/raw_upstream.hpp"
#include "support/relay.hpp"
#include "support/table_rows.hpp"
#include "support/test_ca.hpp"
#include "support/tls_client.hpp"
#include "support/tls_upstream.hpp"
#include "transport/connector.hpp"
#include "transport/proxy_route.hpp"
#include "transport/settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace transport {

// Proxies as failure messages show them: credentials by their length alone,
// as secrets go nowhere in full.
static void PrintTo(const HttpProxy& proxy, std::ostream* os) {
    *os << "HTTP proxy " << proxy.host << " port " << proxy.port << (proxy.tls ? " over TLS" : "")
        << ", authorization of " << proxy.authorization.size() << " bytes" << (proxy.tunnel ? ", tunnelling" : "");
}

static void PrintTo(const SocksProxy& proxy, std::ostream* os) {
    *os << "SOCKS proxy " << proxy.host << " port " << proxy.port << ", version " << static_cast<int>(proxy.version)
        << ", user \"" << proxy.user << "\", password of " << proxy.password.size() << " bytes";
}

}  // namespace transport

namespace relay_test {
namespace {

using relay_test::PrintTo;
using transport::HttpProxy;
using transport::SocksProxy;
using transport::SocksVersion;

// --- the proxy variables ---

TEST(TransportSettings, ProxyVariablesFollowTheConventions) {
    std::map<std::string, std::string> env;
    auto get = [&](const char* name) { return env.count(name) ? env[name] : std::string(); };
    env = {{"http_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:2"}, {"no_proxy", "a.example"}};
    transport::ProxyEnvironment p = transport::proxyEnvironment(get);
    EXPECT_EQ(transport::proxyFor(p, "http"), "http://low:1");
    EXPECT_EQ(transport::proxyFor(p, "https"), "http://up:2");

    env = {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}};
    EXPECT_EQ(transport::proxyEnvironment(get).httpProxy, "http://up:1");
    // Under CGI, HTTP_PROXY may come from a request header.
    env["REQUEST_METHOD"] = "GET";
    EXPECT_EQ(transport::proxyEnvironment(get).httpProxy, "http://low:1");
    env.erase("http_proxy");
    EXPECT_EQ(transport::proxyEnvironment(get).httpProxy, "");
}

// --- the proxy URL ---

struct ProxyUrlCase {
    std::string name;
    std::string text;
    std::string failure;                   // a part of the failure's text; "" when it is read
    transport::Proxy proxy = HttpProxy{};  // as read
};

class ProxyUrlReading : public testing::TestWithParam<ProxyUrlCase> {};

TEST_P(ProxyUrlReading, FollowsTheConventions) {
    const ProxyUrlCase& c = GetParam();
    auto read = transport::parseProxyUrl(c.text);
    if (!c.failure.empty()) {
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().find(c.failure), std::string::npos) << read.error();
        EXPECT_EQ(read.error().find("secret"), std::string::npos) << read.error();
        return;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.proxy);
}

// The Proxy-Authorization value an HTTP proxy is sent for these credentials.
std::string basic(const std::string& user, const std::string& password) {
    return "Basic " + io::base64(user + ":" + password);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ProxyUrlReading,
    testing::Values(
        ProxyUrlCase{"http", "http://proxy.example:3128", "", HttpProxy{"proxy.example", 3128}},
        ProxyUrlCase{"noScheme", "proxy.example:3128", "", HttpProxy{"proxy.example", 3128}},
        ProxyUrlCase{"noSchemeNoPort", "10.1.2.3", "", HttpProxy{"10.1.2.3", 1080}},
        ProxyUrlCase{"noPort", "http://proxy.example/", "", HttpProxy{"proxy.example", 1080}},
        ProxyUrlCase{"upperCaseScheme", "HTTP://proxy.example:1", "", HttpProxy{"proxy.example", 1}},
        ProxyUrlCase{"httpsDefaultPort", "https://proxy.example", "", HttpProxy{"proxy.example", 443, true}},
        ProxyUrlCase{"ipv6", "http://[fd00::1]:8080", "", HttpProxy{"fd00::1", 8080}},
        ProxyUrlCase{"credentialsDecoded", "http://us%40er:p%3Ass%20@proxy.example:3128", "",
                     HttpProxy{"proxy.example", 3128, false, basic("us@er", "p:ss ")}},
        ProxyUrlCase{"userAlone", "http://user@proxy.example:3128", "",
                     HttpProxy{"proxy.example", 3128, false, basic("user", "")}},
        ProxyUrlCase{"passwordAlone", "http://:pw@proxy.example:3128", "",
                     HttpProxy{"proxy.example", 3128, false, basic("", "pw")}},
        ProxyUrlCase{"socks4", "socks4://proxy.example", "", SocksProxy{"proxy.example", 1080, SocksVersion::v4}},
        ProxyUrlCase{"socks4a", "socks4a://u@proxy.example:9", "",
                     SocksProxy{"proxy.example", 9, SocksVersion::v4a, "u", ""}},
        ProxyUrlCase{"socks5", "socks5://proxy.example:9", "", SocksProxy{"proxy.example", 9, SocksVersion::v5}},
        ProxyUrlCase{"socks5h", "SOCKS5H://u:p@proxy.example", "",
                     SocksProxy{"proxy.example", 1080, SocksVersion::v5h, "u", "p"}},
        ProxyUrlCase{"otherScheme", "ftp://u:secret@proxy.example:21", "unsupported proxy scheme \"ftp\""},
        ProxyUrlCase{"portTooLarge", "http://u:secret@proxy.example:99999", "invalid proxy port"},
        ProxyUrlCase{"portZero", "http://u:secret@proxy.example:0", "invalid proxy port"},
        ProxyUrlCase{"authorityTail", "http://u:secret@proxy.example:3128@other", "invalid proxy URL"},
        ProxyUrlCase{"badEscape", "http://u:secret%zz@proxy.example", "invalid proxy URL"},
        ProxyUrlCase{"noHost", "http://u:secret@:3128", "without a host"}),
    byName);

// An https upstream is reached through an HTTP proxy's tunnel, and an http
// one in absolute form; a SOCKS proxy carries both as they are.
TEST(RouteThrough, TunnelsThroughAnHttpProxyOnlyToAnHttpsUpstream) {
    for (bool tls : {false, true}) {
        transport::Route route;
        route.tls = tls;
        transport::routeThrough(route, HttpProxy{"proxy.example", 3128, false, basic("u", "p")});
        EXPECT_EQ(route.proxy, transport::Proxy(HttpProxy{"proxy.example", 3128, false, basic("u", "p"), tls}));
        EXPECT_EQ(route.forwardingProxy() != nullptr, !tls);
        const SocksProxy socks{"proxy.example", 1080, SocksVersion::v5h, "u", "p"};
        transport::routeThrough(route, socks);
        EXPECT_EQ(route.proxy, transport::Proxy(socks));
        EXPECT_EQ(route.forwardingProxy(), nullptr);
    }
}

// --- NO_PROXY ---

struct ExemptionCase {
    std::string name;
    std::string noProxy;
    std::string host;
    bool exempt;
    std::uint16_t port = 443;  // the upstream's
};

class NoProxyList : public testing::TestWithParam<ExemptionCase> {};

TEST_P(NoProxyList, DecidesWhichHostsAreReachedDirectly) {
    const ExemptionCase& c = GetParam();
    EXPECT_EQ(transport::exemptFromProxy(c.noProxy, c.host, c.port), c.exempt)
        << c.noProxy << " / " << c.host << " port " << c.port;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, NoProxyList,
    testing::Values(
        ExemptionCase{"empty", "", "api.example.com", false}, ExemptionCase{"star", "*", "api.example.com", true},
        ExemptionCase{"starInAList", "a.example, *", "api.example.com", true},
        ExemptionCase{"starAfterSpace", "a.example *", "api.example.com", true},
        ExemptionCase{"sameName", "api.example.com", "api.example.com", true},
        ExemptionCase{"nameCase", "API.Example.COM", "api.example.com", true},
        ExemptionCase{"finalDots", "example.com.", "api.example.com.", true},
        ExemptionCase{"domain", "example.com", "api.example.com", true},
        ExemptionCase{"dotDomain", ".example.com", "api.example.com", true},
        ExemptionCase{"dotDomainItself", ".example.com", "example.com", true},
        ExemptionCase{"wildcardDomain", "*.example.com", "api.example.com", true},
        ExemptionCase{"wildcardDomainItself", "*.example.com", "example.com", true},
        ExemptionCase{"notASuffixAtADot", "ample.com", "api.example.com", false},
        ExemptionCase{"otherDomain", "example.org", "api.example.com", false},
        ExemptionCase{"longerThanTheHost", "www.api.example.com", "api.example.com", false},
        ExemptionCase{"spacesSeparate", "a.example   api.example.com", "api.example.com", true},
        ExemptionCase{"withPort", "api.example.com:8080", "api.example.com", false},
        ExemptionCase{"innerWildcard", "api*.example.com", "api.example.com", false},
        ExemptionCase{"address", "192.0.2.7", "192.0.2.7", true},
        ExemptionCase{"otherAddress", "192.0.2.8", "192.0.2.7", false},
        ExemptionCase{"addressWithPort", "192.0.2.7:80", "192.0.2.7", false},
        ExemptionCase{"nameSuffixOfAnAddress", ".0.2.7", "192.0.2.7", false},
        ExemptionCase{"cidr", "10.0.0.0/8, 192.0.2.0/24", "192.0.2.7", true},
        ExemptionCase{"cidrHostBitsSet", "192.0.2.9/24", "192.0.2.7", true},
        ExemptionCase{"cidrOutside", "192.0.3.0/24", "192.0.2.7", false},
        ExemptionCase{"cidrTooLong", "192.0.2.7/33", "192.0.2.7", false},
        ExemptionCase{"ipv6", "fd00::7", "fd00::7", true},
        ExemptionCase{"ipv6InBrackets", "[fd00::7]", "fd00::7", true},
        ExemptionCase{"ipv6Cidr", "fd00::/8", "fd00::7", true},
        ExemptionCase{"ipv6CidrOutside", "fe80::/10", "fd00::7", false},
        ExemptionCase{"familiesApart", "0.0.0.0/0", "fd00::7", false},
        ExemptionCase{"localhost", "", "localhost", true}, ExemptionCase{"underLocalhost", "", "api.localhost", true},
        ExemptionCase{"loopbackV4", "", "127.3.4.5", true}, ExemptionCase{"loopbackV6", "", "::1", true},
        // An entry with a port exempts on that port alone.
        ExemptionCase{"nameOnItsPort", "api.example.com:8443", "api.example.com", true, 8443},
        ExemptionCase{"nameOnTheDefaultPort", "api.example.com:443", "api.example.com", true, 443},
        ExemptionCase{"nameOnAnotherPort", "api.example.com:8443", "api.example.com", false, 8080},
        ExemptionCase{"domainOnItsPort", "example.com:8443", "api.example.com", true, 8443},
        ExemptionCase{"dotDomainOnItsPort", ".example.com.:8443", "api.example.com", true, 8443},
        ExemptionCase{"wildcardDomainOnItsPort", "*.example.com:8443", "api.example.com", true, 8443},
        ExemptionCase{"domainOnAnotherPort", ".example.com:8443", "api.example.com", false, 443},
        ExemptionCase{"portInAList", "a.example:8443, api.example.com:8443", "api.example.com", true, 8443},
        ExemptionCase{"addressOnItsPort", "192.0.2.7:8443", "192.0.2.7", true, 8443},
        ExemptionCase{"addressOnAnotherPort", "192.0.2.7:8443", "192.0.2.7", false, 8444},
        ExemptionCase{"cidrOnItsPort", "192.0.2.0/24:8443", "192.0.2.7", true, 8443},
        ExemptionCase{"ipv6OnItsPort", "[fd00::7]:8443", "fd00::7", true, 8443},
        ExemptionCase{"ipv6OnAnotherPort", "[fd00::7]:8443", "fd00::7", false, 443},
        // Without brackets the last group is the address's.
        ExemptionCase{"ipv6HasNoPortWithoutBrackets", "fd00::7:8443", "fd00::7", false, 8443},
        ExemptionCase{"ipv6WithoutBrackets", "fd00::7:8443", "fd00::7:8443", true},
        // 99999's low 16 bits are 34463.
        ExemptionCase{"portBeyondTheRange", "api.example.com:99999", "api.example.com", false, 34463},
        ExemptionCase{"emptyPort", "api.example.com:", "api.example.com", false},
        ExemptionCase{"portZero", "api.example.com:0", "api.example.com", false},
        // IPv4 in the short forms the resolver reads as addresses.
        ExemptionCase{"loopbackTwoNumbers", "", "127.1", true},
        ExemptionCase{"loopbackThreeNumbers", "", "127.0.1", true},
        ExemptionCase{"loopbackHexadecimal", "", "0x7f.1", true},
        ExemptionCase{"loopbackOctal", "", "0177.0.0.1", true},
        ExemptionCase{"loopbackOneNumber", "", "2130706433", true},
        ExemptionCase{"shortFormInACidr", "10.0.0.0/8", "10.1", true},
        ExemptionCase{"shortFormIsTheAddress", "10.0.0.1", "10.1", true},
        ExemptionCase{"shortFormEntry", "10.1", "10.0.0.1", true},
        ExemptionCase{"shortFormIsNoName", ".1", "10.1", false},
        // Not addresses, so names: none of them wraps into 127.0.0.0/8.
        ExemptionCase{"firstNumberPastAByte", "", "383.1", false},
        ExemptionCase{"lastNumberPastItsBytes", "", "126.16777217", false},
        ExemptionCase{"numberPast32Bits", "", "6425673729", false},
        ExemptionCase{"fiveNumbers", "", "127.0.0.0.1", false}, ExemptionCase{"finalDot", "", "127.1.", false},
        ExemptionCase{"octalDigitNine", "", "0179.1", false}),
    byName);

// An address as the connector connects to it and the proxy rules judge it,
// which is the system resolver's reading of it: a host like "127.1" is
// 127.0.0.1 for both.
struct HostAddressCase {
    std::string host;
    std::string address;  // "" for a name
};

TEST(HostAddress, ReadsAsTheSystemsResolverDoes) {
    const HostAddressCase cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"127.0.1", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},
        {"0X7F.0.0.1", "127.0.0.1"},
        {"0177.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"0x7f000001", "127.0.0.1"},
        {"017700000001", "127.0.0.1"},
        {"192.168.257", "192.168.1.1"},
        {"10.0.0.010", "10.0.0.8"},
        {"0", "0.0.0.0"},
        {"4294967295", "255.255.255.255"},
        {"::1", "::1"},
        {"fd00::7", "fd00::7"},
        {"4294967296", ""},
        {"6425673729", ""},
        {"383.1", ""},
        {"126.16777217", ""},
        {"1.2.3.256", ""},
        {"127.0.0.0.1", ""},
        {"127.1.", ""},
        {".127.1", ""},
        {"127..1", ""},
        {"0x", ""},
        {"0x.1", ""},
        {"08", ""},
        {"-1", ""},
        {"+1", ""},
        {"1 ", ""},
        {"localhost", ""},
        {"10.0.0.1.nip.io", ""},
    };
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    for (const auto& c : cases) {
        const auto address = transport::hostAddress(c.host);
        EXPECT_EQ(address ? address->to_string() : "", c.address) << c.host;
        boost::system::error_code ec;
        const auto resolved = resolver.resolve(c.host, "80", boost::asio::ip::tcp::resolver::numeric_host, ec);
        EXPECT_EQ(ec || resolved.empty() ? "" : resolved.begin()->endpoint().address().to_string(), c.address)
            << c.host << " as the resolver reads it";
    }
}

// --- a CONNECT tunnel, through the connector ---

// What a test proxy heard, kept past the test's end by its handler threads.
struct Heard {
    std::mutex mutex;
    std::vector<std::string> heads;
    void add(std::string head) {
        std::lock_guard lock(mutex);
        heads.push_back(std::move(head));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return heads;
    }
};

struct TunnelResult {
    std::string failure;  // "" when the tunnel stood
    std::string early;    // the bytes read first through a standing tunnel
    std::string echoed;   // the answer to "ping"
};

// An HTTP proxy on `port` that tunnels every connection.
HttpProxy tunnellingProxy(std::uint16_t port) { return HttpProxy{"127.0.0.1", port, false, "", true}; }

// A route to upstream.invalid:8080 through `proxy`.
transport::Route proxyRoute(transport::Proxy proxy) {
    transport::Route route;
    route.host = "upstream.invalid";
    route.port = 8080;
    route.proxy = std::move(proxy);
    return route;
}

// Connects by `route`; once the connection stands, reads `earlyBytes`
// bytes, writes "ping" and reads 9 bytes back. `caFile`: the roots TLS
// trusts, when the route has TLS.
TunnelResult throughProxy(const transport::Route& route, std::size_t earlyBytes, const std::string& caFile = "") {
    namespace asio = boost::asio;
    asio::io_context io;
    transport::TransportSettings settings;
    settings.connectTimeout = std::chrono::milliseconds(20'000);
    settings.caFile = caFile;
    transport::Connector connector(io.get_executor(), route, settings);
    TunnelResult result;
    auto run = [&]() -> asio::awaitable<void> {
        auto made = co_await connector.connect(false);
        if (!made) {
            result.failure = made.error();
            co_return;
        }
        std::string early(earlyBytes, '\0');
        auto [rec, got] = co_await asio::async_read(made->stream, asio::buffer(early), io::noThrow);
        result.early = early.substr(0, got);
        co_await asio::async_write(made->stream, asio::buffer(std::string_view("ping")), io::noThrow);
        std::string echoed(9, '\0');
        auto [eec, back] = co_await asio::async_read(made->stream, asio::buffer(echoed), io::noThrow);
        result.echoed = echoed.substr(0, back);
    };
    asio::co_spawn(io, run(), asio::detached);
    io.run_for(std::chrono::seconds(30));
    return result;
}

// A proxy that answers CONNECT with `answer` (written in pieces of
// `pieceBytes`, 0: at once), then echoes what comes through the tunnel.
RawUpstream::Handler connectProxy(std::shared_ptr<Heard> heard, std::string answer, std::size_t pieceBytes = 0) {
    return [heard, answer, pieceBytes](Conn& conn) {
        heard->add(conn.readHead());
        if (pieceBytes == 0) {
            conn.write(answer);
        } else {
            for (std::size_t at = 0; at < answer.size(); at += pieceBytes) {
                conn.write(answer.substr(at, pieceBytes));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        std::string piece = conn.readSome();
        if (!piece.empty()) conn.write("echo:" + piece);
        conn.waitClosed(5s);
    };
}

// An https proxy: TLS with a test CA's certificate in front of a plain test
// proxy on `plainPort`, one TLS connection per plain one.
TlsUpstreamServer::Handler tlsFront(std::uint16_t plainPort) {
    return [plainPort](TlsConn& conn) { conn.relayTo(plainPort); };
}

// The two kinds of HTTP proxy the tables below run through: a plain one, and
// an https one, which is the same plain test proxy behind TLS. The connector
// reaches either at its address; the program's proxy URL writes the https
// one as a user may: its scheme in upper case, the proxy named by the name
// its certificate carries.
struct ProxyKind {
    std::string name;
    bool tls;
    std::string scheme;  // as the program's proxy URL writes it
    std::string host;    // as the program's proxy URL names it
};

const ProxyKind kPlainProxy{"plainProxy", false, "http", "127.0.0.1"};
const ProxyKind kTlsProxy{"tlsProxy", true, "HTTPS", "localhost"};

// A row's proxy in front of the plain test proxy: that one itself, or for
// an https proxy a TLS front to it, with a CA of its own.
class ProxyOfKind {
public:
    explicit ProxyOfKind(const ProxyKind& kind) {
        if (kind.tls) ca_.emplace();
    }
    // In front of the plain proxy on `plainPort` (again for each new one):
    // the port the proxy is reached on.
    std::uint16_t before(std::uint16_t plainPort) {
        if (!ca_) return plainPort;
        front_.reset();
        front_.emplace(*ca_, tlsFront(plainPort));
        return front_->port();
    }
    // The connector's proxy: tunnelling, over TLS for an https proxy.
    HttpProxy tunnelling(std::uint16_t plainPort) {
        HttpProxy proxy = tunnellingProxy(before(plainPort));
        proxy.tls = ca_.has_value();
        return proxy;
    }
    const TestCa* ca() const { return ca_ ? &*ca_ : nullptr; }
    // The roots that trust it: "" for a plain proxy.
    std::string caFile() const { return ca_ ? ca_->caFile().string() : ""; }
    // The TLS connections an https proxy accepted.
    int tlsConnections() const { return front_ ? front_->connections() : 0; }

private:
    std::optional<TestCa> ca_;
    std::optional<TlsUpstreamServer> front_;
};

// A row of a table run through both kinds of proxy, named after both.
template <class Row>
std::string rowAndKind(const testing::TestParamInfo<std::tuple<Row, ProxyKind>>& info) {
    return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
}

struct TunnelCase {
    std::string name;
    ProxyKind kind;
    std::string answer;  // the proxy's answer to CONNECT, the upstream's first bytes behind it
};

class ProxyTunnel : public testing::TestWithParam<TunnelCase> {};

// The answer's framing fields mean nothing after a 2xx to CONNECT: what
// follows its head is the upstream's, and must reach the tunnel's reader.
// To an https proxy the CONNECT goes through TLS, and its answer is read
// through TLS: what follows the head in the same records is the tunnel's.
TEST_P(ProxyTunnel, CarriesBytesBothWaysAndKeepsWhatFollowsTheAnswer) {
    const TunnelCase& c = GetParam();
    ProxyOfKind proxy(c.kind);
    for (std::size_t pieces : {0, 1, 7}) {
        auto heard = std::make_shared<Heard>();
        RawUpstream plain(connectProxy(heard, c.answer, pieces));
        HttpProxy http = proxy.tunnelling(plain.port());
        http.authorization = "Basic dTpw";
        TunnelResult result = throughProxy(proxyRoute(http), 11, proxy.caFile());
        EXPECT_EQ(result.failure, "") << pieces;
        EXPECT_EQ(result.early, "early bytes") << pieces;
        EXPECT_EQ(result.echoed, "echo:ping") << pieces;
        auto heads = heard->all();
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_EQ(requestLine(heads[0]), "CONNECT upstream.invalid:8080 HTTP/1.1");
        EXPECT_EQ(headerValue(heads[0], "Host"), "upstream.invalid:8080");
        EXPECT_EQ(headerValue(heads[0], "Proxy-Authorization"), "Basic dTpw");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxyTunnel,
    testing::Values(TunnelCase{"plainProxy", kPlainProxy,
                               "HTTP/1.1 200 Connection established\r\nContent-Length: 99\r\n\r\nearly bytes"},
                    TunnelCase{"tlsProxy", kTlsProxy, "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nearly bytes"}),
    byName);

// Informational answers before the proxy's 200, up to the bound, are passed
// over; what follows the 200 is still the tunnel's. Written at once and a
// byte at a time, so that the end of one head and the start of the next
// come in one read and in several.
struct InterimCase {
    std::string name;
    std::string interims;        // what the proxy sends before its 200
    std::size_t pieceBytes = 1;  // the second run's writes
};

class TunnelAfterInterims : public testing::TestWithParam<std::tuple<InterimCase, ProxyKind>> {};

TEST_P(TunnelAfterInterims, StandsAndKeepsWhatFollowsTheAnswer) {
    const auto& [c, kind] = GetParam();
    ProxyOfKind proxy(kind);
    for (std::size_t pieces : {std::size_t{0}, c.pieceBytes}) {
        auto heard = std::make_shared<Heard>();
        RawUpstream plain(
            connectProxy(heard, c.interims + "HTTP/1.1 200 Connection established\r\n\r\nearly bytes", pieces));
        TunnelResult result = throughProxy(proxyRoute(proxy.tunnelling(plain.port())), 11, proxy.caFile());
        EXPECT_EQ(result.failure, "") << pieces;
        EXPECT_EQ(result.early, "early bytes") << pieces;
        EXPECT_EQ(result.echoed, "echo:ping") << pieces;
        EXPECT_EQ(heard->all().size(), 1u) << pieces;
    }
}

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Answers, TunnelAfterInterims,
    testing::Combine(
        testing::Values(InterimCase{"continue", kContinue},
                        InterimCase{"earlyHintsWithFields", "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"},
                        InterimCase{"unregisteredInterimWithLength",
                                    "HTTP/1.1 199 Whatever\r\nContent-Length: 5\r\n\r\n"},
                        InterimCase{"asManyAsTheBound", repeated(kContinue, 5)},
                        // The heads together just within the bound.
                        InterimCase{"largeInterim",
                                    "HTTP/1.1 100 Continue\r\nX-Big: " + std::string(65'000, 'a') + "\r\n\r\n", 4096}),
        testing::Values(kPlainProxy, kTlsProxy)),
    rowAndKind<InterimCase>);

struct RefusedTunnelCase {
    std::string name;
    std::string answer;  // the proxy's bytes before it closes
    std::string failure;
};

class RefusedTunnel : public testing::TestWithParam<std::tuple<RefusedTunnelCase, ProxyKind>> {};

// An https proxy's answers are read through TLS: its end without
// close_notify is the proxy's close.
TEST_P(RefusedTunnel, FailsWithTheProxysWord) {
    const auto& [c, kind] = GetParam();
    ProxyOfKind proxy(kind);
    auto heard = std::make_shared<Heard>();
    RawUpstream plain([heard, answer = c.answer](Conn& conn) {
        heard->add(conn.readHead());
        conn.write(answer);
    });
    TunnelResult result = throughProxy(proxyRoute(proxy.tunnelling(plain.port())), 1, proxy.caFile());
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(heard->all().size(), 1u);
    EXPECT_EQ(headerValue(heard->all().at(0), "Proxy-Authorization"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedTunnel,
    testing::Combine(
        testing::Values(
            RefusedTunnelCase{"authenticationRequired",
                              "HTTP/1.1 407 Go Away\r\nProxy-Authenticate: Basic\r\nContent-Length: 4\r\n\r\nnope",
                              "proxy refused the tunnel: 407 Proxy Authentication Required"},
            RefusedTunnelCase{"forbidden", "HTTP/1.1 403 Forbidden\r\n\r\n", "proxy refused the tunnel: 403 Forbidden"},
            RefusedTunnelCase{"unregisteredStatus", "HTTP/1.1 567 Whatever\r\n\r\n", "proxy refused the tunnel: 567"},
            RefusedTunnelCase{"closed", "", "proxy closed the connection instead of answering CONNECT"},
            RefusedTunnelCase{"cutHead", "HTTP/1.1 200 OK\r\n",
                              "proxy closed the connection instead of answering CONNECT"},
            RefusedTunnelCase{"notHttp", "SSH-2.0-OpenSSH\r\n\r\n",
                              "reading the proxy's answer to CONNECT: bad version"},
            RefusedTunnelCase{"tooLarge", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70'000, 'a') + "\r\n\r\n",
                              "proxy's answer to CONNECT too large: over 65536 bytes"},
            RefusedTunnelCase{"moreInterimsThanTheBound", repeated(kContinue, 6) + "HTTP/1.1 200 OK\r\n\r\n",
                              "proxy sent more than 5 informational (1xx) answers to CONNECT"},
            // Each head within the bound, together past it.
            RefusedTunnelCase{"interimsTooLargeTogether",
                              repeated("HTTP/1.1 100 Continue\r\nX-Big: " + std::string(30'000, 'a') + "\r\n\r\n", 2) +
                                  "HTTP/1.1 200 OK\r\nX-Big: " + std::string(30'000, 'a') + "\r\n\r\n",
                              "proxy's answer to CONNECT too large: over 65536 bytes"},
            RefusedTunnelCase{"refusedAfterAnInterim", kContinue + "HTTP/1.1 403 Forbidden\r\n\r\n",
                              "proxy refused the tunnel: 403 Forbidden"},
            RefusedTunnelCase{"closedAfterAnInterim", kContinue,
                              "proxy closed the connection instead of answering CONNECT"},
            // No protocol switch was asked for.
            RefusedTunnelCase{"switchingProtocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
                              "proxy refused the tunnel: 101 Switching Protocols"}),
        testing::Values(kPlainProxy, kTlsProxy)),
    rowAndKind<RefusedTunnelCase>);

// --- SOCKS, through the connector ---

struct SocksCase {
    std::string name;
    SocksVersion version;
    std::string host;
    std::string user, password;
    std::string reply;     // the proxy's every answer, sent at once
    std::string expected;  // what the relay sends, in order
    std::string failure;   // "" when the connection stands
};

class SocksHandshake : public testing::TestWithParam<SocksCase> {};

// The proxy sends its answers at once and then echoes: the relay reads each
// answer exactly, and what follows the last one is the upstream's.
TEST_P(SocksHandshake, SpeaksTheProtocolByteForByte) {
    const SocksCase& c = GetParam();
    auto heard = std::make_shared<Heard>();
    const std::size_t expected = c.expected.size();
    RawUpstream proxy([heard, c, expected](Conn& conn) {
        conn.write(c.reply + (c.failure.empty() ? "early bytes" : ""));
        heard->add(conn.readExact(expected));
        // A proxy that hangs up does so once it has read what it expected.
        if (c.failure.find("closed") != std::string::npos) return;
        if (!c.failure.empty()) {
            conn.waitClosed(5s);
            return;
        }
        std::string piece = conn.readSome();
        if (!piece.empty()) conn.write("echo:" + piece);
        conn.waitClosed(5s);
    });
    transport::Route route = proxyRoute(SocksProxy{"127.0.0.1", proxy.port(), c.version, c.user, c.password});
    route.host = c.host;
    TunnelResult result = throughProxy(route, 11);
    EXPECT_EQ(result.failure, c.failure);
    if (!c.failure.empty()) return;
    ASSERT_EQ(heard->all().size(), 1u);
    EXPECT_EQ(heard->all()[0], c.expected);
    EXPECT_EQ(result.early, "early bytes");
    EXPECT_EQ(result.echoed, "echo:ping");
}

using namespace std::string_literals;

// Port 8080 is "\x1f\x90".
INSTANTIATE_TEST_SUITE_P(
    Versions, SocksHandshake,
    testing::Values(SocksCase{"socks4Address", SocksVersion::v4, "192.0.2.7", "", "", "\0\x5a\0\0\0\0\0\0"s,
                              "\4\1\x1f\x90\xc0\0\2\7\0"s},
                    SocksCase{"socks4aName", SocksVersion::v4a, "api.example", "user", "ignored", "\0\x5a\0\0\0\0\0\0"s,
                              "\4\1\x1f\x90\0\0\0\1user\0api.example\0"s},
                    SocksCase{"socks4Refused", SocksVersion::v4, "192.0.2.7", "", "", "\0\x5b\0\0\0\0\0\0"s, "",
                              "SOCKS4 proxy refused the connection: code 91"},
                    SocksCase{"socks4Ipv6", SocksVersion::v4, "fd00::7", "", "", "", "",
                              "SOCKS4 proxies reach IPv4 addresses only"},
                    SocksCase{"socks5Ipv6", SocksVersion::v5, "fd00::7", "", "",
                              "\5\0\5\0\0\4"s + std::string(16, '\0') + "\0\0"s,
                              "\5\1\0\5\1\0\4\xfd"s + std::string(14, '\0') + "\7\x1f\x90"s},
                    SocksCase{"socks5hNameAndLogin", SocksVersion::v5h, "api.example", "us@er", "p:ss",
                              "\5\2\1\0\5\0\0\3\4host\0\0"s, "\5\2\0\2\1\5us@er\4p:ss\5\1\0\3\13api.example\x1f\x90"s},
                    SocksCase{"socks5LoginRefused", SocksVersion::v5h, "api.example", "u", "wrong", "\5\2\1\1"s, "",
                              "SOCKS5 proxy refused the user name and password"},
                    SocksCase{"socks5NoMethod", SocksVersion::v5h, "api.example", "", "", "\5\xff"s, "",
                              "SOCKS5 proxy accepts none of the offered ways to log in"},
                    SocksCase{"socks5Refused", SocksVersion::v5h, "api.example", "", "", "\5\0\5\5\0\1\0\0\0\0\0\0"s,
                              "", "SOCKS5 proxy refused the connection: connection refused"},
                    SocksCase{"socks5Closed", SocksVersion::v5h, "api.example", "", "", "", "\5\1\0"s,
                              "SOCKS proxy closed the connection while greeting"}),
    byName);

// --- the whole program through raw proxies ---

// Every other proxy variable cleared, so that the machine's own play no part.
std::vector<std::string> proxyEnv(const std::vector<std::string>& set) {
    std::vector<std::string> env = {"HTTP_PROXY=",  "http_proxy=", "NO_PROXY=",  "no_proxy=",      "HTTPS_PROXY=",
                                    "https_proxy=", "ALL_PROXY=",  "all_proxy=", "REQUEST_METHOD="};
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

std::string get(const std::string& target) { return withToken("GET " + target + " HTTP/1.1"); }

// One file of trusted roots from several CAs.
fs::path bundle(const TempDir& dir, const std::vector<const TestCa*>& cas) {
    std::string pem;
    for (const TestCa* ca : cas) pem += readFile(ca->caFile());
    writeFile(dir / "bundle.pem", pem);
    return dir / "bundle.pem";
}

// `variable` pointing at a row's proxy on `port`, with `userInfo` (ending
// in "@", or ""), and the roots that trust an https proxy and `also`.
std::vector<std::string> proxyEnvFor(const ProxyKind& kind, const ProxyOfKind& proxy, const std::string& variable,
                                     const std::string& userInfo, std::uint16_t port, const TempDir& dir,
                                     std::vector<const TestCa*> also = {}) {
    std::vector<std::string> set{variable + "=" + kind.scheme + "://" + userInfo + kind.host + ":" +
                                 std::to_string(port)};
    if (proxy.ca()) also.push_back(proxy.ca());
    if (!also.empty()) set.push_back("SSL_CERT_FILE=" + bundle(dir, also).string());
    return proxyEnv(set);
}

// What holds through an HTTP proxy alike over TLS to an https one: there
// all of it runs inside the proxy's TLS.
class ThroughHttpProxy : public testing::TestWithParam<ProxyKind> {};

// An http upstream's requests go in absolute form, with the proxy's
// credentials, on pooled connections to the proxy.
TEST_P(ThroughHttpProxy, AnHttpUpstreamGetsAbsoluteFormAndTheCredentialsOnPooledConnections) {
    const ProxyKind& kind = GetParam();
    RecordingUpstream plain;
    ProxyOfKind proxy(kind);
    TempDir dir;
    Relay relay("http://upstream.invalid:8080/base",
                proxyEnvFor(kind, proxy, "HTTP_PROXY", "us%40er:p%3Ass@", proxy.before(plain.port()), dir));
    TlsClient client(relay.port());
    for (const char* query : {"?a=1", "?b=%20x"}) {
        client.send(get(std::string("/anything") + query));
        std::string answer = client.readUntil(RecordingUpstream::kBody);
        client.take();
        EXPECT_EQ(statusOf(answer), 200) << answer << relay.log();
    }
    auto heads = plain.heads();
    ASSERT_EQ(heads.size(), 2u) << relay.log();
    EXPECT_EQ(requestLine(heads[0]), "GET http://upstream.invalid:8080/base?a=1 HTTP/1.1");
    EXPECT_EQ(requestLine(heads[1]), "GET http://upstream.invalid:8080/base?b=%20x HTTP/1.1");
    for (const auto& head : heads) {
        EXPECT_EQ(headerValue(head, "Host"), "upstream.invalid:8080");
        EXPECT_EQ(headerValue(head, "Proxy-Authorization"), "Basic " + io::base64("us@er:p:ss"));
    }
    EXPECT_EQ(plain.connections(), 1);
    EXPECT_EQ(proxy.tlsConnections(), kind.tls ? 1 : 0);
}

// An https upstream is reached through a tunnel, with TLS inside it to the
// upstream's name (which only the proxy can reach), and the tunnel is
// pooled with its TLS connection for the next request. Through an https
// proxy the upstream's TLS runs inside the proxy's; their certificates come
// from different CAs and name different hosts: each TLS checks its own peer.
TEST_P(ThroughHttpProxy, AnHttpsUpstreamIsReachedThroughATunnelWithTlsInside) {
    const ProxyKind& kind = GetParam();
    TestCa upstreamCa("DNS:upstream.test");
    TempDir root;
    writeFile(root / "index.html", "behind the proxy\n");
    Nginx nginx(root.path(), "ssl",
                "    ssl_certificate " + upstreamCa.certFile().string() + ";\n    ssl_certificate_key " +
                    upstreamCa.keyFile().string() + ";\n");
    auto heard = std::make_shared<Heard>();
    RawUpstream plain([heard, &nginx](Conn& conn) {
        heard->add(conn.readHead());
        conn.write("HTTP/1.1 200 Connection established\r\n\r\n");
        conn.relayTo(nginx.port());
    });
    ProxyOfKind proxy(kind);
    Relay relay("https://upstream.test/index.html",
                proxyEnvFor(kind, proxy, "HTTPS_PROXY", "u:pw@", proxy.before(plain.port()), root, {&upstreamCa}));
    TlsClient client(relay.port());
    for (int i = 0; i < 2; ++i) {
        client.send(get("/"));
        std::string answer = client.readUntil("behind the proxy\n");
        client.take();
        EXPECT_EQ(statusOf(answer), 200) << answer << relay.log();
    }
    auto heads = heard->all();
    ASSERT_EQ(heads.size(), 1u) << relay.log();
    EXPECT_EQ(requestLine(heads[0]), "CONNECT upstream.test:443 HTTP/1.1");
    EXPECT_EQ(headerValue(heads[0], "Proxy-Authorization"), "Basic " + io::base64("u:pw"));
    EXPECT_EQ(plain.connections(), 1);
    EXPECT_EQ(proxy.tlsConnections(), kind.tls ? 1 : 0);
}

// An upgrade passes an HTTP proxy in a tunnel: here the proxy itself plays
// the upstream once the tunnel stands.
TEST_P(ThroughHttpProxy, AnUpgradeGoesThroughATunnel) {
    const ProxyKind& kind = GetParam();
    auto heard = std::make_shared<Heard>();
    RawUpstream plain([heard](Conn& conn) {
        heard->add(conn.readHead());
        conn.write("HTTP/1.1 200 Connection established\r\n\r\n");
        heard->add(conn.readHead());
        conn.write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
        std::string piece = conn.readSome();
        conn.write("echo:" + piece);
        conn.waitClosed(5s);
    });
    ProxyOfKind proxy(kind);
    TempDir dir;
    Relay relay("http://upstream.invalid:8080/ws",
                proxyEnvFor(kind, proxy, "http_proxy", "u:pw@", proxy.before(plain.port()), dir));
    TlsClient client(relay.port());
    client.send(withToken("GET / HTTP/1.1", "Connection: Upgrade\r\nUpgrade: echo\r\n"));
    std::string answer = client.readUntil("\r\n\r\n");
    ASSERT_EQ(statusOf(answer), 101) << answer << relay.log();
    client.send("ping");
    EXPECT_NE(client.readUntil("echo:ping").find("echo:ping"), std::string::npos) << relay.log();
    auto heads = heard->all();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(requestLine(heads[0]), "CONNECT upstream.invalid:8080 HTTP/1.1");
    EXPECT_EQ(headerValue(heads[0], "Proxy-Authorization"), "Basic " + io::base64("u:pw"));
    EXPECT_EQ(requestLine(heads[1]), "GET /ws HTTP/1.1");
    EXPECT_FALSE(hasHeader(heads[1], "Proxy-Authorization"));
}

INSTANTIATE_TEST_SUITE_P(Proxies, ThroughHttpProxy, testing::Values(kPlainProxy, kTlsProxy), byName);

TEST(RelayThroughProxy, ClientsProxyCredentialsNeverReachTheProxy) {
    RecordingUpstream proxy;
    Relay relay("http://upstream.invalid:8080/base",
                proxyEnv({"HTTP_PROXY=127.0.0.1:" + std::to_string(proxy.port())}));
    TlsClient client(relay.port());
    client.send(withToken("GET / HTTP/1.1", "Proxy-Authorization: Basic Y2xpZW50OnB3\r\n"));
    EXPECT_EQ(statusOf(client.readUntil(RecordingUpstream::kBody)), 200) << relay.log();
    ASSERT_EQ(proxy.heads().size(), 1u);
    EXPECT_EQ(requestLine(proxy.lastHead()), "GET http://upstream.invalid:8080/base HTTP/1.1");
    EXPECT_FALSE(hasHeader(proxy.lastHead(), "Proxy-Authorization")) << proxy.lastHead();
}

TEST(RelayThroughProxy, ARefusedTunnelGives502WithTheProxysStatusAndNoCredentials) {
    RawUpstream proxy([](Conn& conn) {
        conn.readHead();
        conn.write(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
            "Content-Length: 0\r\n\r\n");
    });
    Relay relay("http://upstream.invalid:8080/ws",
                proxyEnv({"HTTP_PROXY=http://user:sup3rsecret@127.0.0.1:" + std::to_string(proxy.port())}));
    TlsClient client(relay.port());
    client.send(withToken("GET / HTTP/1.1", "Connection: Upgrade\r\nUpgrade: echo\r\n"));
    EXPECT_EQ(statusOf(client.readUntil("\r\n\r\n")), 502) << relay.log();
    std::string log = relay.logWith("proxy refused");
    EXPECT_NE(log.find("http: proxy error: proxy refused the tunnel: 407 Proxy Authentication Required"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("sup3rsecret"), std::string::npos) << log;
    EXPECT_EQ(log.find(io::base64("user:sup3rsecret")), std::string::npos) << log;
}

// Through SOCKS the requests go in origin form, on pooled connections.
TEST(RelayThroughProxy, ASocksProxyCarriesPooledConnections) {
    auto heard = std::make_shared<Heard>();
    RawUpstream proxy([heard](Conn& conn) {
        heard->add(conn.readExact(3));
        conn.write(std::string("\5\0", 2));
        heard->add(conn.readExact(4 + 1 + 16 + 2));
        conn.write(std::string("\5\0\0\1\0\0\0\0\0\0", 10));
        for (std::string head; !(head = conn.readHead()).empty();) {
            heard->add(head);
            respond(conn, 200, "", "via socks");
        }
    });
    Relay relay("http://upstream.invalid:8080/p",
                proxyEnv({"HTTP_PROXY=socks5h://127.0.0.1:" + std::to_string(proxy.port())}));
    TlsClient client(relay.port());
    for (int i = 0; i < 2; ++i) {
        client.send(get("/"));
        std::string answer = client.readUntil("via socks");
        client.take();
        EXPECT_EQ(statusOf(answer), 200) << answer << relay.log();
    }
    auto heard_ = heard->all();
    ASSERT_EQ(heard_.size(), 4u) << relay.log();
    EXPECT_EQ(heard_[1], std::string("\5\1\0\3\20upstream.invalid\x1f\x90", 23));
    EXPECT_EQ(requestLine(heard_[2]), "GET /p HTTP/1.1");
    EXPECT_EQ(requestLine(heard_[3]), "GET /p HTTP/1.1");
    EXPECT_EQ(proxy.connections(), 1);
}

// A proxy URL the relay cannot use fails every request; its password, which
// curl's own message quoted, never reaches the log.
TEST(RelayThroughProxy, AnUnusableProxyUrlGives502WithoutItsPassword) {
    for (const char* url : {"ftp://user:sup3rsecret@127.0.0.1:21", "http://user:sup3rsecret@127.0.0.1:99999"}) {
        Relay relay("http://upstream.invalid:8080/p", proxyEnv({std::string("HTTP_PROXY=") + url}));
        TlsClient client(relay.port());
        client.send(get("/"));
        EXPECT_EQ(statusOf(client.readUntil("\r\n\r\n")), 502) << url;
        std::string log = relay.logWith("http: proxy error");
        EXPECT_NE(log.find("http: proxy error: the proxy for http upstreams: "), std::string::npos) << log;
        EXPECT_EQ(log.find("sup3rsecret"), std::string::npos) << log;
    }
}

// --- an https proxy's certificate ---

struct UntrustedProxyCase {
    std::string name;
    std::string certificateFor;  // the proxy certificate's subjectAltName
    std::string proxyHost;       // as the proxy URL names it
    bool otherCa;                // the relay trusts another CA
    std::string failure;
};

class UntrustedProxy : public testing::TestWithParam<UntrustedProxyCase> {};

// Nothing reaches the proxy but TLS's own handshake: no request, and so no
// credentials; neither do they reach the log.
TEST_P(UntrustedProxy, Gives502WithTheReasonAndNoCredentials) {
    const UntrustedProxyCase& c = GetParam();
    TestCa ca(c.certificateFor);
    TestCa other;
    RecordingUpstream plain;
    TlsUpstreamServer proxy(ca, tlsFront(plain.port()));
    const std::string proxyUrl = "https://user:sup3rsecret@" + c.proxyHost + ":" + std::to_string(proxy.port());
    Relay relay("http://upstream.invalid:8080/p",
                proxyEnv({"HTTP_PROXY=" + proxyUrl, "SSL_CERT_FILE=" + (c.otherCa ? other : ca).caFile().string()}));
    TlsClient client(relay.port());
    client.send(get("/"));
    EXPECT_EQ(statusOf(client.readUntil("\r\n\r\n")), 502) << relay.log();
    std::string log = relay.logWith("http: proxy error");
    EXPECT_NE(log.find("http: proxy error: " + c.failure), std::string::npos) << log;
    EXPECT_EQ(log.find("sup3rsecret"), std::string::npos) << log;
    EXPECT_EQ(log.find(io::base64("user:sup3rsecret")), std::string::npos) << log;
    EXPECT_EQ(plain.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, UntrustedProxy,
    testing::Values(
        UntrustedProxyCase{"fromAnotherCa", "IP:127.0.0.1", "127.0.0.1", true,
                           "TLS handshake with proxy 127.0.0.1: certificate verify failed: unable to get local "
                           "issuer certificate"},
        UntrustedProxyCase{"forAnotherName", "DNS:proxy.test", "localhost", false,
                           "TLS handshake with proxy localhost: certificate verify failed: hostname mismatch"},
        UntrustedProxyCase{"forAnotherAddress", "DNS:localhost", "127.0.0.1", false,
                           "TLS handshake with proxy 127.0.0.1: certificate verify failed: IP address mismatch"}),
    byName);

// --- which requests go through a proxy ---

struct ProxyCase {
    std::string name;
    std::vector<std::string> env;  // with PROXYURL for the proxy's URL
    bool viaProxy;
};

class ProxyEnvironment : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyEnvironment, DecidesTheRoute) {
    const ProxyCase& c = GetParam();
    auto requestLines = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    RawUpstream proxy([requestLines, mutex](Conn& conn) {
        std::string head = conn.readHead();
        std::lock_guard lock(*mutex);
        requestLines->push_back(requestLine(head));
        respond(conn, 200, "", "via proxy");
    });
    std::vector<std::string> env = {"HTTP_PROXY=",  "http_proxy=", "NO_PROXY=",  "no_proxy=",      "HTTPS_PROXY=",
                                    "https_proxy=", "ALL_PROXY=",  "all_proxy=", "REQUEST_METHOD="};
    for (std::string e : c.env) {
        std::size_t at = e.find("PROXYURL");
        if (at != std::string::npos) e.replace(at, 8, "http://127.0.0.1:" + std::to_string(proxy.port()));
        env.push_back(e);
    }
    Relay relay("http://upstream.invalid:8080/p", env);
    CurlClient client;
    CurlResult r = client.run({relay.url("/")});
    std::lock_guard lock(*mutex);
    if (c.viaProxy) {
        EXPECT_EQ(lastStatus(r.headers), 200) << r.trace << relay.log();
        EXPECT_EQ(r.body, "via proxy");
        ASSERT_EQ(requestLines->size(), 1u);
        EXPECT_EQ(requestLines->front(), "GET http://upstream.invalid:8080/p HTTP/1.1");
    } else {
        EXPECT_EQ(lastStatus(r.headers), 502);
        EXPECT_TRUE(requestLines->empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Variables, ProxyEnvironment,
    testing::Values(ProxyCase{"upper", {"HTTP_PROXY=PROXYURL"}, true},
                    ProxyCase{"lower", {"http_proxy=PROXYURL"}, true},
                    ProxyCase{"excluded", {"HTTP_PROXY=PROXYURL", "NO_PROXY=example.org,upstream.invalid"}, false},
                    ProxyCase{"star", {"HTTP_PROXY=PROXYURL", "NO_PROXY=*"}, false},
                    ProxyCase{"starInAList", {"http_proxy=PROXYURL", "no_proxy=example.org, *"}, false},
                    ProxyCase{"wildcardDomain", {"HTTP_PROXY=PROXYURL", "NO_PROXY=example.org,*.invalid"}, false},
                    ProxyCase{"dotDomain", {"HTTP_PROXY=PROXYURL", "NO_PROXY=.invalid"}, false},
                    ProxyCase{"otherDomain", {"HTTP_PROXY=PROXYURL", "NO_PROXY=*.upstream"}, true},
                    ProxyCase{"httpsOnly", {"HTTPS_PROXY=PROXYURL"}, false},
                    ProxyCase{"cgi", {"HTTP_PROXY=PROXYURL", "REQUEST_METHOD=GET"}, false}),
    byName);

TEST(RelayThroughProxy, LoopbackUpstreamsAreNeverProxied) {
    RawUpstream proxy([](Conn& conn) {
        conn.readHead();
        respond(conn, 200, "", "via proxy");
    });
    RecordingUpstream upstream;
    Relay relay(localUrl(upstream.port(), "/p"), {"HTTP_PROXY=http://127.0.0.1:" + std::to_string(proxy.port())});
    CurlClient client;
    CurlResult r = client.run({relay.url("/")});
    EXPECT_EQ(r.body, "ok") << r.trace << relay.log();
    EXPECT_EQ(proxy.connections(), 0);
}

// A loopback upstream written in a short form of its address is loopback to
// the proxy rules as to the connector: reached directly, and its
// credentials never handed to the proxy.
TEST(RelayThroughProxy, ALoopbackUpstreamInAShortFormIsReachedDirectly) {
    RecordingUpstream proxy;
    RecordingUpstream upstream;
    const std::vector<std::string> hosts = {"127.1", "0x7f.0.1", "2130706433"};
    for (const std::string& host : hosts) {
        Relay relay("http://u:pw@" + host + ":" + std::to_string(upstream.port()) + "/p",
                    proxyEnv({"HTTP_PROXY=http://127.0.0.1:" + std::to_string(proxy.port())}));
        TlsClient client(relay.port());
        client.send(get("/"));
        EXPECT_EQ(statusOf(client.readUntil(RecordingUpstream::kBody)), 200) << host << relay.log();
    }
    EXPECT_EQ(upstream.heads().size(), hosts.size());
    EXPECT_EQ(proxy.connections(), 0);
}

// --- targets that no route reaches ---

// A target URL of another scheme (or none) reaches nothing, and the log
// names the scheme as the fault, not the host; the password stays out of it.
TEST(RelayUpstreamScheme, AnotherSchemeGives502NamingTheScheme) {
    struct Case {
        std::string scheme;  // as the target URL writes it, with its "//"
        std::string logged;
    };
    const Case cases[] = {{"ftp://", "unsupported upstream scheme \"ftp\""},
                          {"FTP://", "unsupported upstream scheme \"ftp\""},
                          {"ws://", "unsupported upstream scheme \"ws\""},
                          {"//", "target URL without a scheme"}};
    RecordingUpstream upstream;
    for (const Case& c : cases) {
        Relay relay(c.scheme + "user:sup3rsecret@127.0.0.1:" + std::to_string(upstream.port()) + "/p");
        TlsClient client(relay.port());
        client.send(get("/"));
        EXPECT_EQ(statusOf(client.readUntil("\r\n\r\n")), 502) << c.scheme << relay.log();
        std::string log = relay.logWith("http: proxy error");
        EXPECT_NE(log.find("http: proxy error: " + c.logged + "\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("sup3rsecret"), std::string::npos) << log;
    }
    EXPECT_EQ(upstream.connections(), 0);
}

// A port beyond 65535 in the target URL names no port: Boost.URL's
// port_number() keeps its low 16 bits, and the relay once connected there.
TEST(RelayUpstreamPort, APortBeyondTheRangeReachesNoOtherPort) {
    RecordingUpstream upstream;
    Relay relay("http://127.0.0.1:" + std::to_string(upstream.port() + 65536) + "/p");
    TlsClient client(relay.port());
    client.send(get("/"));
    EXPECT_EQ(statusOf(client.readUntil("\r\n\r\n")), 502) << relay.log();
    EXPECT_EQ(upstream.connections(), 0);
}

}  // namespace
}  // namespace relay_test
