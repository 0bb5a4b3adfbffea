// proxy.exe, the Windows program, from the outside under Wine: start-up
// failures, the certificate and TLS as a client sees them, the gate, the
// relay to a Linux upstream with a Windows client admitted by its file name,
// https upstreams whose certificates Windows judges (HTTP/2 and a CONNECT
// proxy included), and the log's bytes.
//
// Run by scripts/wine-test.sh, which builds the Windows programs and runs
// this in a network namespace of its own with a throw-away Wine prefix.
// PROXY_EXE names proxy.exe and RELAY_CLIENT_EXE the Windows client
// (tests/wine/relay_client.cpp), TRUST_ROOT_EXE the tool that adds a root
// to the prefix's store (tests/wine/trust_root.cpp); WINE64 the Wine loader
// (default wine64).
// Without PROXY_EXE every test is skipped.

#include "support/basics.hpp"
#include "support/files.hpp"
#include "support/nginx.hpp"
#include "support/processes.hpp"
#include "support/raw_upstream.hpp"
#include "support/sockets.hpp"
#include "support/table_rows.hpp"
#include "support/test_ca.hpp"
#include "support/tls_client.hpp"
#include "support/tls_upstream.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <regex>

namespace {

using namespace relay_test;
using relay_test::PrintTo;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

fs::path wineLoader() {
    if (std::string wine = environment("WINE64"); !wine.empty()) return wine;
    fs::path wine = findProgram("wine64");
    return wine.empty() ? fs::path("/usr/lib/wine/wine64") : wine;
}

// The Windows programs take a while to start under Wine, the certificate's
// key included.
constexpr auto startLimit = 60s;

const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Every line of a log: stamped, and ended by one line feed with no carriage
// return before it.
void expectLogLines(const std::string& log) {
    EXPECT_EQ(log.find('\r'), std::string::npos) << log;
    EXPECT_TRUE(log.empty() || log.back() == '\n') << log;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
}

class WineTest : public testing::Test {
protected:
    void SetUp() override {
        if (environment("PROXY_EXE").empty()) GTEST_SKIP() << "PROXY_EXE is not set (scripts/wine-test.sh sets it)";
    }
};

// proxy.exe under Wine, its standard error going to a file.
class WineProxy {
public:
    // `env`: NAME=value settings for its environment.
    explicit WineProxy(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        std::vector<std::string> all{environment("PROXY_EXE")};
        all.insert(all.end(), args.begin(), args.end());
        child_ = spawn(wineLoader(), all, Redirect{{}, {}, log_}, env);
    }
    // Serving on `port`, started as `proxy.exe target token port`.
    static std::unique_ptr<WineProxy> serving(const std::string& target, const std::string& token,
                                              std::uint16_t port = freePort(),
                                              const std::vector<std::string>& env = {}) {
        auto proxy = std::make_unique<WineProxy>(std::vector<std::string>{target, token, std::to_string(port)}, env);
        proxy->port_ = port;
        require(waitForPort(port, startLimit), "proxy.exe start-up: " + proxy->log());
        return proxy;
    }
    ~WineProxy() {
        child_.stop();
        expectLogLines(log());
    }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    std::string log() const { return readFile(log_); }
    std::string logWith(const std::string& text) const {
        auto end = std::chrono::steady_clock::now() + 10s;
        std::string now = log();
        while (now.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(50ms);
            now = log();
        }
        return now;
    }
    // The exit status once the program has ended by itself; -1 when it is
    // still running after `limit` (it is then stopped).
    int exitStatus(std::chrono::milliseconds limit = startLimit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            pid_t pid = child_.pid();
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                child_ = Child();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(50ms);
        }
        child_.stop();
        return -1;
    }

private:
    TempDir dir_;
    fs::path log_ = dir_ / "proxy.log";
    std::uint16_t port_ = 0;
    Child child_;
};

// Copies of the Windows client under a given file name.
class WindowsClient {
public:
    explicit WindowsClient(const std::string& name) : program_(dir_ / name) {
        fs::copy_file(environment("RELAY_CLIENT_EXE"), program_);
    }
    // Starts one request; the body goes to `out`, "status N" to the file
    // that status() reads.
    Child start(const std::vector<std::string>& args, const Redirect& out) const {
        std::vector<std::string> all{program_.string()};
        all.insert(all.end(), args.begin(), args.end());
        Redirect redirect = out;
        redirect.err = dir_ / "client.err";
        return spawn(wineLoader(), all, redirect);
    }
    struct Result {
        int exitCode;
        int status;
        std::string body;
        std::string err;
    };
    Result run(const std::vector<std::string>& args) const {
        Child child = start(args, Redirect{{}, dir_ / "client.out", {}});
        Result result{child.wait(), 0, readFile(dir_ / "client.out"), ""};
        result.err = readFile(dir_ / "client.err");
        std::smatch status;
        if (std::regex_search(result.err, status, std::regex(R"(status (\d+))"))) result.status = std::stoi(status[1]);
        return result;
    }

private:
    TempDir dir_;
    fs::path program_;
};

// One request of a client run: what relay_client printed for it.
struct RequestLine {
    int status;
    int connections;  // the connections it opened: 0 when it reused the last one's
    long long microseconds;
};

std::vector<RequestLine> requestLines(const std::string& err) {
    static const std::regex line(R"(status (\d+) connections (\d+) microseconds (\d+))");
    std::vector<RequestLine> lines;
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
        lines.push_back({std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoll((*it)[3])});
    return lines;
}

// Loopback connections of this (Linux) process, two rows each of the TCP
// table: Wine lists every socket of the network namespace in its owner
// table, and reading it costs about a millisecond per row.
std::vector<Fd> holdConnections(int rows) {
    rlimit limit{};
    const rlim_t needed = static_cast<rlim_t>(rows) + 256;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < needed) {
        limit.rlim_cur = std::min(needed, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    Fd listener = listenLoopback();
    const std::uint16_t port = portOf(listener.get());
    std::vector<Fd> held;
    for (int i = 0; i < rows / 2; ++i) {
        held.push_back(connectLoopback(port));
        held.emplace_back(::accept(listener.get(), nullptr, nullptr));
        require(held.back().get() >= 0, "accept: " + std::string(std::strerror(errno)));
    }
    return held;
}

std::string getWithToken(const std::string& token) {
    return "GET /p HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Asset-Tag: " + token + "\r\nConnection: close\r\n\r\n";
}

// The body of a refusal, "" when the answer is not one.
std::string refusal(const std::string& received) {
    if (!received.starts_with("HTTP/1.1 403 Forbidden\r\n")) return "";
    auto body = received.find("\r\n\r\n");
    return body == std::string::npos ? "" : received.substr(body + 4);
}

std::string base64(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Decimal digits in their full-width forms (U+FF10 to U+FF19): code-page
// conversion turns them into ASCII digits.
std::string fullWidth(std::uint16_t number) {
    std::string out;
    for (char digit : std::to_string(number)) {
        out += "\xef\xbc";
        out += static_cast<char>(0x90 + (digit - '0'));
    }
    return out;
}

// --- start-up ---

TEST_F(WineTest, StartUpFailuresEndWithOneLineAndStatusOne) {
    std::uint16_t busyPort = freePort();
    Fd busy = listenLoopback(busyPort);
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the whole message after the time stamp, or a prefix ending in "..."
    };
    const std::string usage = "Usage: ./proxy.exe \"<url>\" \"<token>\" [port]";
    const std::string busyText = std::to_string(busyPort);
    const std::string wideDigits = fullWidth(freePort());
    const Case cases[] = {
        {{}, usage},
        {{"http://h/"}, usage},
        {{"http://u:s3cret%zz@h/", "t", busyText}, "Parse error: invalid percent-escape"},
        {{"http://u:s3cret@Tail@host/v1", "t"}, "Parse error: invalid authority"},
        // A full-width solidus is no '/', whatever the ANSI code page makes of it.
        {{"http://u:s3cret@h\xef\xbc\x8fv1", "t"}, "Parse error: invalid URI syntax"},
        {{"http://h/", "t", "99999"}, "Listen error: 127.0.0.1:99999: invalid port"},
        {{"http://h/", "t", busyText}, "Listen error: 127.0.0.1:" + busyText + ": WSAEADDRINUSE (10048)"},
        {{"http://h/", "t", "no-such-service-name"}, "Listen error: 127.0.0.1:no-such-service-name: ..."},
        // Full-width digits are no port number, nor the port they look like.
        {{"http://h/", "t", wideDigits}, "Listen error: 127.0.0.1:" + wideDigits + ": ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        WineProxy proxy(c.args);
        EXPECT_EQ(proxy.exitStatus(), 1);
        std::string log = proxy.log();
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        std::string message = std::regex_replace(log, stamp, "");
        if (c.message.ends_with("...")) {
            EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3))) << message;
        } else {
            EXPECT_EQ(message, c.message + "\n");
        }
        EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
        EXPECT_EQ(log.find("Unknown error"), std::string::npos) << log;
    }
}

// --- TLS ---

TEST_F(WineTest, CertificateFieldsAsPresented) {
    auto proxy = WineProxy::serving("http://127.0.0.1:1/", "t");
    TlsResult r = tlsExchange(proxy->port(), "");
    ASSERT_TRUE(r.handshakeOk) << proxy->log();
    ASSERT_EQ(r.chain.size(), 1u);
    X509* cert = r.chain.front().get();
    EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    EXPECT_STREQ(subject, "/O=QZV Secure Local Proxy");
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
    EXPECT_EQ(days * 86400 + seconds, 86400);

    const EVP_PKEY* key = X509_get0_pubkey(cert);
    ASSERT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    BIGNUM* exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, "e", &exponent), 1);
    EXPECT_EQ(BN_get_word(exponent), 65537u);
    BN_free(exponent);

    const int expected[] = {NID_key_usage, NID_ext_key_usage, NID_basic_constraints, NID_subject_alt_name};
    const bool critical[] = {true, false, true, false};
    ASSERT_EQ(X509_get_ext_count(cert), 4);
    for (int i = 0; i < 4; ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), expected[i]) << i;
        EXPECT_EQ(X509_EXTENSION_get_critical(ext) == 1, critical[i]) << i;
    }
    EXPECT_EQ(X509_get_key_usage(cert), uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});
    EXPECT_EQ(X509_get_extended_key_usage(cert), uint32_t{XKU_SSL_SERVER});
    EXPECT_EQ(X509_check_ca(cert), 0);
    EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 0);
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
}

TEST_F(WineTest, TlsVersionsPlainHttpAndTheHandshakeLog) {
    auto proxy = WineProxy::serving("http://127.0.0.1:1/", "t");
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        TlsResult r = tlsExchange(proxy->port(), getWithToken("wrong"), version, /*offerAlpn=*/true);
        EXPECT_TRUE(r.handshakeOk);
        EXPECT_EQ(r.protocol, version == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");
        EXPECT_EQ(r.alpn, "");
        EXPECT_EQ(refusal(r.received), "Forbidden\n");
    }
    EXPECT_FALSE(tlsExchange(proxy->port(), "", TLS1_1_VERSION).handshakeOk);

    Fd plain(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = loopback(proxy->port());
    ASSERT_EQ(::connect(plain.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::write(plain.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    EXPECT_EQ(relay_test::readUntil(plain.get(), "server.\n", 20s),
              "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");

    std::string log = proxy->logWith("http: TLS handshake error from 127.0.0.1:");
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(http: TLS handshake error from 127\.0\.0\.1:\d+: .+\n)"))) << log;
}

// --- the gate ---

TEST_F(WineTest, WrongTokenIsForbiddenAndALinuxClientIsNoKnownProcess) {
    auto proxy = WineProxy::serving("http://u:upstream-pass@127.0.0.1:1/", "the-token");
    std::string wrong = tlsExchange(proxy->port(), getWithToken("The-Token")).received;
    EXPECT_EQ(std::regex_replace(wrong, std::regex("Date: [^\r]*\r\n"), ""),
              "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Length: 10\r\nConnection: close\r\n\r\nForbidden\n");
    // A Linux process never shows as a connection's owner under Wine.
    EXPECT_EQ(refusal(tlsExchange(proxy->port(), getWithToken("the-token")).received), "Forbidden Process\n");
    std::string log = proxy->log();
    EXPECT_EQ(log.find("the-token"), std::string::npos);
    EXPECT_EQ(log.find("upstream-pass"), std::string::npos);
}

// The token passes the check exactly as it was given, whatever the ANSI
// code page and the command line's quoting: the right token reaches the
// process check; a non-ASCII token's code-page rendering is a wrong one.
TEST_F(WineTest, TokensAreTakenAsGiven) {
    struct Case {
        std::string token;
        std::string codePageForm;  // "" for none
    };
    const Case cases[] = {
        {"k\xf0\x9f\x94\x91y", "k??y"},                         // U+1F511, outside the basic plane
        {"t\xc3\xb6k-\xd0\xba\xd0\xbe\xd1\x82", "t\xf6k-???"},  // o with diaeresis, Cyrillic
        {"a \"quoted\" back\\slash\\", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        auto proxy = WineProxy::serving("", c.token);
        EXPECT_EQ(refusal(tlsExchange(proxy->port(), getWithToken(c.token)).received), "Forbidden Process\n");
        if (!c.codePageForm.empty()) {
            EXPECT_EQ(refusal(tlsExchange(proxy->port(), getWithToken(c.codePageForm)).received), "Forbidden\n");
        }
    }
}

// --- the relay, with a Windows client ---

TEST_F(WineTest, AnAdmittedClientsRequestReachesTheUpstreamRewritten) {
    RecordingUpstream upstream;
    const std::string host = "127.0.0.1:" + std::to_string(upstream.port());
    auto proxy = WineProxy::serving("http://relay%20user:p%C3%A4ss%40word@" + host + "/api/v1/target", "the-token");
    const std::vector<std::string> request{proxy->url("/any/path?q=1&x=%C3%A4"), "X-Asset-Tag: the-token",
                                           "Origin: https://app.example", "Authorization: Bearer from-the-client",
                                           "X-Forwarded-For: 203.0.113.7"};

    WindowsClient admitted("QuorvanTelix-client.exe");
    auto r = admitted.run(request);
    ASSERT_EQ(r.status, 200) << r.err << proxy->log();
    EXPECT_EQ(r.body, "ok");
    std::string head = upstream.lastHead();
    EXPECT_EQ(requestLine(head), "GET /api/v1/target?q=1&x=%C3%A4 HTTP/1.1");
    EXPECT_EQ(headerValue(head, "Host"), host);
    EXPECT_EQ(headerValue(head, "Authorization"), "Basic " + base64("relay user:p\xc3\xa4ss@word"));
    EXPECT_FALSE(hasHeader(head, "Origin")) << head;
    EXPECT_EQ(headerValue(head, "X-Forwarded-For"), "203.0.113.7, 127.0.0.1");
    EXPECT_EQ(headerValue(head, "X-Asset-Tag"), "the-token");

    WindowsClient other("relay_client.exe");
    auto refused = other.run(request);
    EXPECT_EQ(refused.status, 403) << refused.err;
    EXPECT_EQ(refused.body, "Forbidden Process\n");
    EXPECT_EQ(upstream.heads().size(), 1u);
    EXPECT_EQ(proxy->log().find("word"), std::string::npos);
}

// Only a connection's first request reads the owner table: the relay keeps
// the admitted client's process open and later asks only whether it still
// runs. With 2,000 more rows the table costs seconds under Wine, and the
// tenth request a small part of the first's time. (A connection passed to
// another process, whose owner has ended, is refused: that needs the TLS
// session to move between processes, so tests/wine/procid_wine_driver.cpp
// shows it on a plain connection.) The rows are held for this test's few
// seconds only: every owner lookup in the namespace pays for them, which is
// why ctest runs this test alone.
TEST_F(WineTest, KeepAliveRequestsAfterTheFirstReadNoOwnerTable) {
    RecordingUpstream upstream;
    auto proxy = WineProxy::serving("http://127.0.0.1:" + std::to_string(upstream.port()) + "/p", "t");
    const std::vector<Fd> rows = holdConnections(2000);
    WindowsClient client("QuorvanTelix-client.exe");
    auto r = client.run({"--requests", "10", proxy->url("/"), "X-Asset-Tag: t"});
    const auto lines = requestLines(r.err);
    ASSERT_EQ(lines.size(), 10u) << r.err << proxy->log();
    for (const auto& line : lines) EXPECT_EQ(line.status, 200) << r.err;
    EXPECT_EQ(lines.front().connections, 1) << r.err;
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].connections, 0) << "request " << i + 1;
    EXPECT_EQ(upstream.heads().size(), 10u);
    // Measured: about 1/100 or less of the first. A busy machine slows both.
    EXPECT_LT(lines.back().microseconds * 10, lines.front().microseconds) << r.err;
}

// An upstream's handler that streams a chunked answer in two pieces: the
// second leaves only once `seen` is ready, when the client has shown the
// first.
RawUpstream::Handler twoPieces(std::shared_future<void> seen) {
    return [seen](Conn& conn) {
        conn.readHead();
        conn.write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
            "8\r\npiece-1\n\r\n");
        if (seen.wait_for(30s) != std::future_status::ready) return;
        conn.write("8\r\npiece-2\n\r\n0\r\n\r\n");
    };
}

// The Windows client fetches through `proxy` an answer of twoPieces: the
// first piece reaches it before `firstSeen` lets the second go.
void expectPiecesInTurn(const WineProxy& proxy, std::promise<void>& firstSeen) {
    WindowsClient client("quorvantelix.exe");
    Pipe out;
    Redirect toPipe;
    toPipe.outFd = out.write.get();
    Child child = client.start({proxy.url("/"), "X-Asset-Tag: t"}, toPipe);
    out.write.reset();
    std::string text = relay_test::readUntil(out.read.get(), "piece-1\n", startLimit);
    ASSERT_EQ(text, "piece-1\n") << "the first piece was held back: " << proxy.log();
    firstSeen.set_value();
    text += relay_test::readUntil(out.read.get(), "piece-2\n", 20s);
    EXPECT_EQ(text, "piece-1\npiece-2\n");
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(WineTest, AStreamedAnswerArrivesPieceByPiece) {
    std::promise<void> firstSeen;
    RawUpstream upstream(twoPieces(firstSeen.get_future().share()));
    auto proxy = WineProxy::serving("http://127.0.0.1:" + std::to_string(upstream.port()) + "/stream", "t");
    expectPiecesInTurn(*proxy, firstSeen);
}

TEST_F(WineTest, AnUpstreamThatIsDownGives502) {
    auto proxy = WineProxy::serving("http://u:upstream-pass@127.0.0.1:" + std::to_string(freePort()) + "/p", "t");
    WindowsClient client("quorvantelix.exe");
    auto r = client.run({proxy->url("/"), "X-Asset-Tag: t"});
    EXPECT_EQ(r.status, 502) << r.err;
    EXPECT_EQ(r.body, "");
    std::string log = proxy->logWith("http: proxy error: ");
    EXPECT_NE(log.find("http: proxy error: "), std::string::npos) << log;
    EXPECT_EQ(log.find("upstream-pass"), std::string::npos);
}

// --- https upstreams: Windows judges their certificates ---

// The CA's root in the Wine prefix's ROOT store of the machine, as an
// administrator's tool puts it there: trusted for servers, or with
// `forServers` false for client authentication alone. Each test's CA is
// its own, so the roots one test adds leave the others' cases as they are.
void trustInPrefix(const TestCa& ca, bool forServers = true) {
    std::vector<std::string> args{environment("TRUST_ROOT_EXE")};
    if (!forServers) args.push_back("--not-for-servers");
    args.push_back("Z:" + ca.caFile().string());
    require(spawn(wineLoader(), args).wait() == 0, "trust_root.exe could not add " + ca.caFile().string());
}

// An https upstream with a certificate from `ca` that records each request
// head and answers "ok".
class TlsRecordingUpstream {
public:
    explicit TlsRecordingUpstream(const TestCa& ca)
        : server_(ca, [this](TlsConn& conn) {
              for (std::string head = conn.readHead(); !head.empty(); head = conn.readHead()) {
                  {
                      std::lock_guard lock(mutex_);
                      heads_.push_back(head);
                  }
                  if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") || !conn.flush()) return;
              }
          }) {}
    std::uint16_t port() const { return server_.port(); }
    std::vector<std::string> heads() const {
        std::lock_guard lock(mutex_);
        return heads_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    TlsUpstreamServer server_;  // last: its threads end before the heads go
};

enum class Root { trusted, notForServers, absent };

struct WindowsTrustCase {
    std::string name;
    std::string altNames;  // the upstream certificate's
    std::string host;      // the target URL's
    Root root;
    int status;
    std::string logged;  // in the log line of a 502
};

class WindowsTrust : public WineTest, public testing::WithParamInterface<WindowsTrustCase> {};

// A root added to the prefix's store is trusted with nothing else set; a CA
// the store lacks, a certificate for another name and a root trusted for
// other purposes only are refused before any request goes, each with
// Windows' reason in the log.
TEST_P(WindowsTrust, DecidesOnTheUpstreamsCertificate) {
    const WindowsTrustCase& c = GetParam();
    TestCa ca(c.altNames);
    if (c.root != Root::absent) trustInPrefix(ca, c.root == Root::trusted);
    TlsRecordingUpstream upstream(ca);
    auto proxy =
        WineProxy::serving("https://u:upstream-pass@" + c.host + ":" + std::to_string(upstream.port()) + "/p", "t");
    WindowsClient client("quorvantelix.exe");
    auto r = client.run({proxy->url("/"), "X-Asset-Tag: t"});
    ASSERT_EQ(r.status, c.status) << r.err << proxy->log();
    const auto heads = upstream.heads();
    if (c.status == 200) {
        EXPECT_EQ(r.body, "ok");
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_EQ(headerValue(heads[0], "Authorization"), "Basic " + base64("u:upstream-pass"));
    } else {
        EXPECT_TRUE(heads.empty());
        const std::string line = "http: proxy error: TLS handshake with " + c.host + ": certificate verify failed: ";
        std::string log = proxy->logWith(line);
        EXPECT_NE(log.find(line + c.logged), std::string::npos) << log;
    }
    EXPECT_EQ(proxy->log().find("upstream-pass"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsTrust,
    testing::Values(WindowsTrustCase{"ATrustedRootByAddress", "IP:127.0.0.1", "127.0.0.1", Root::trusted, 200, ""},
                    WindowsTrustCase{"ATrustedRootByName", "DNS:localhost", "localhost", Root::trusted, 200, ""},
                    // The server sends its own certificate alone: Windows finds
                    // no issuer for it.
                    WindowsTrustCase{"AnUnknownCa", "IP:127.0.0.1", "127.0.0.1", Root::absent, 502, "CERT_E_CHAINING"},
                    WindowsTrustCase{"AnotherName", "DNS:other.test", "localhost", Root::trusted, 502,
                                     "CERT_E_CN_NO_MATCH"},
                    WindowsTrustCase{"ARootNotTrustedForServers", "IP:127.0.0.1", "127.0.0.1", Root::notForServers, 502,
                                     "CERT_E_WRONG_USAGE"}),
    byName);

// nginx offers HTTP/2 by ALPN and passes on a streamed answer as it comes:
// proxy.exe speaks HTTP/2 to it, and the client sees the first piece
// before the upstream behind nginx sends the second.
TEST_F(WineTest, AnHttp2UpstreamsStreamedAnswerArrivesPieceByPiece) {
    std::promise<void> firstSeen;
    RawUpstream behind(twoPieces(firstSeen.get_future().share()));
    TestCa ca;
    trustInPrefix(ca);
    TempDir root;
    Nginx nginx(root.path(), "ssl http2",
                "    ssl_certificate " + ca.certFile().string() + ";\n    ssl_certificate_key " +
                    ca.keyFile().string() + ";\n    location / { proxy_pass http://127.0.0.1:" +
                    std::to_string(behind.port()) + "; proxy_buffering off; proxy_http_version 1.1; }\n");
    auto proxy = WineProxy::serving("https://u:pw@127.0.0.1:" + std::to_string(nginx.port()) + "/stream", "t");
    expectPiecesInTurn(*proxy, firstSeen);
    // $request|$server_protocol|$connection|$status|$remote_user|$http_authorization
    const std::string log = nginx.accessLogWith("/stream");
    EXPECT_NE(log.find("GET /stream HTTP/2.0|HTTP/2.0|"), std::string::npos) << log;
    EXPECT_NE(log.find("|Basic " + base64("u:pw")), std::string::npos) << log;
}

struct TunnelTrustCase {
    std::string name;
    bool trusted;  // the upstream's root in the store
    int status;
};

class WindowsTrustThroughAProxy : public WineTest, public testing::WithParamInterface<TunnelTrustCase> {};

// With HTTPS_PROXY set, the request goes through the proxy's tunnel, and
// the upstream's certificate, behind it, is still Windows' to judge.
TEST_P(WindowsTrustThroughAProxy, TheTunnelsUpstreamIsJudgedToo) {
    const TunnelTrustCase& c = GetParam();
    TestCa ca("DNS:upstream.test");
    if (c.trusted) trustInPrefix(ca);
    TlsRecordingUpstream upstream(ca);
    std::mutex mutex;
    std::vector<std::string> connects;
    RawUpstream tunnel([&](Conn& conn) {
        {
            std::lock_guard lock(mutex);
            connects.push_back(requestLine(conn.readHead()));
        }
        conn.write("HTTP/1.1 200 Connection established\r\n\r\n");
        conn.relayTo(upstream.port());
    });
    auto proxy = WineProxy::serving(
        "https://upstream.test/p", "t", freePort(),
        {"HTTPS_PROXY=http://127.0.0.1:" + std::to_string(tunnel.port()), "https_proxy=", "NO_PROXY=", "no_proxy="});
    WindowsClient client("quorvantelix.exe");
    auto r = client.run({proxy->url("/"), "X-Asset-Tag: t"});
    EXPECT_EQ(r.status, c.status) << r.err << proxy->log();
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(connects.empty()) << proxy->log();
        EXPECT_EQ(connects.front(), "CONNECT upstream.test:443 HTTP/1.1");
    }
    EXPECT_EQ(upstream.heads().size(), c.trusted ? 1u : 0u);
    if (!c.trusted) {
        const std::string line =
            "http: proxy error: TLS handshake with upstream.test: certificate verify failed: CERT_E_CHAINING";
        EXPECT_NE(proxy->logWith(line).find(line), std::string::npos) << proxy->log();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsTrustThroughAProxy,
                         testing::Values(TunnelTrustCase{"ATrustedUpstream", true, 200},
                                         TunnelTrustCase{"AnUntrustedUpstream", false, 502}),
                         byName);

}  // namespace
