// The whole program between real peers: the curl command line as the
// client, nginx or a raw in-test server as the upstream.

#include "support/client_processes.hpp"
#include "support/curl_client.hpp"
#include "support/files.hpp"
#include "support/nginx.hpp"
#include "support/processes.hpp"
#include "support/raw_upstream.hpp"
#include "support/relay.hpp"
#include "support/sockets.hpp"
#include "support/table_rows.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace relay_test {
namespace {

// EVP_EncodeBlock writes four characters for every three input bytes, a short last group included,
// and then a NUL. The buffer is sized for that: one byte such as ":" needs 4 * 1 + 1 = 5, and four
// characters, "Og==", are the result.
std::string base64(std::string_view text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // The return value leaves out the NUL, so this cuts it off; left in, it would make every
    // comparison with a header value fail.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The rest goes straight behind the port, so it has to be empty or bring its own leading slash.
std::string local(std::uint16_t port, const std::string& rest = "") {
    return "http://127.0.0.1:" + std::to_string(port) + rest;
}

// Table rows carry a name, used for the test's name and in its messages.
using relay_test::PrintTo;

// --- the request as the upstream receives it ---

struct TargetCase {
    std::string name;
    // May also hold a query and a fragment, which must not show up in the expected target.
    std::string targetPath;  // appended to the target URL's authority
    std::string requested;   // the client's path and query
    std::string expected;    // the request target upstream
};

class RequestTarget : public testing::TestWithParam<TargetCase> {};

// The target URL's path replaces the client's path as a whole, and the client's query follows it
// byte for byte. For "/base" and "/unrelated/path?q=1&x=%2F" the upstream must see
// "/base?q=1&x=%2F": nothing of the path remains, and %2F is not decoded.
TEST_P(RequestTarget, FollowsTheTargetUrlAndKeepsTheQuery) {
    const TargetCase& c = GetParam();
    RecordingUpstream upstream;
    Relay relay(local(upstream.port(), c.targetPath));
    CurlClient client;
    // Without --path-as-is curl resolves "/../" and "/./" itself, and the dotSegments row would
    // never put such a path before the relay.
    CurlResult r = client.run({"--path-as-is", relay.url(c.requested)});
    // The checks below read the recorded head, so a failed exchange ends the test here, with
    // curl's trace and the relay's log as the explanation.
    ASSERT_EQ(lastStatus(r.headers), 200) << r.trace << relay.log();
    std::string head = upstream.lastHead();
    EXPECT_EQ(requestLine(head), "GET " + c.expected + " HTTP/1.1");
    // The relay listens on a port of its own, so a Host passed on as the client wrote it would not
    // match.
    EXPECT_EQ(headerValue(head, "Host"), "127.0.0.1:" + std::to_string(upstream.port()));
}

// In dotSegments the "/../" inside the query has to survive, as dots mean nothing there. In
// targetQueryUnused the target's own query and fragment are dropped, and %41 stays as written
// instead of turning into "A".
INSTANTIATE_TEST_SUITE_P(
    Targets, RequestTarget,
    testing::Values(TargetCase{"unrelatedPath", "/base", "/unrelated/path?q=1&x=%2F", "/base?q=1&x=%2F"},
                    TargetCase{"noTargetPath", "", "/a/b?z=2", "/?z=2"},
                    TargetCase{"trailingSlash", "/base/", "/x", "/base/"},
                    TargetCase{"escapedTargetPath", "/t/a%20b", "/x?y", "/t/a%20b?y"},
                    TargetCase{"targetQueryUnused", "/base?ignored=1#frag", "/x?keep=%41", "/base?keep=%41"},
                    TargetCase{"dotSegments", "/base", "/../x/./y?a=b/../c", "/base?a=b/../c"}),
    byName);

struct CredentialCase {
    std::string name;
    std::string userInfo;  // as written in the target URL, with "@"
    // The user info after percent-decoding. The first unescaped colon divides user from password,
    // so the %3A in the "escaped" row ends up inside the password, and %C3%A4 becomes two raw
    // bytes. A missing part counts as empty: "only@" gives "only:".
    std::string decoded;   // user ":" password
};

class Credentials : public testing::TestWithParam<CredentialCase> {};

// The client sends an Authorization of its own in each row, so the check shows a replacement and
// not just an addition. Even with no user info in the target URL the Bearer value must not get
// through: the upstream then receives "Basic Og==", the encoding of a lone colon.
TEST_P(Credentials, ReplaceTheClientsAndForwardingHeadersPass) {
    RecordingUpstream upstream;
    Relay relay("http://" + GetParam().userInfo + "127.0.0.1:" + std::to_string(upstream.port()) + "/p");
    CurlClient client;
    CurlResult r =
        client.run({"-H", "Authorization: Bearer from-client", "-H", "Origin: https://app.example", "-H",
                    "X-Forwarded-For: 10.1.2.3", "-H", "Cookie: a=b", "-H", "Range: bytes=0-1", relay.url("/")});
    ASSERT_EQ(lastStatus(r.headers), 200) << r.trace << relay.log();
    std::string head = upstream.lastHead();
    EXPECT_EQ(headerValue(head, "Authorization"), "Basic " + base64(GetParam().decoded));
    EXPECT_FALSE(hasHeader(head, "Origin"));
    EXPECT_EQ(headerValue(head, "X-Forwarded-For"), "10.1.2.3, 127.0.0.1");
    EXPECT_EQ(headerValue(head, "Cookie"), "a=b");
    EXPECT_EQ(headerValue(head, "Range"), "bytes=0-1");
    EXPECT_EQ(headerValue(head, "X-Asset-Tag"), Relay::kToken);
    // User info belongs in the Authorization header only; an "@" here would mean it had slipped
    // into the request target.
    EXPECT_EQ(requestLine(head).find('@'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Users, Credentials,
                         testing::Values(CredentialCase{"escaped", "us%65r:p%40ss%3Aw%C3%A4@", "user:p@ss:w\xC3\xA4"},
                                         CredentialCase{"none", "", ":"}, CredentialCase{"userOnly", "only@", "only:"}),
                         byName);

// Checks both directions in one exchange. Besides the well-known hop-by-hop names, whatever a
// Connection header lists belongs to that hop too, so X-Hop-Request and X-Hop-Answer have to
// vanish although their names mean nothing by themselves. X-Kept and X-Visible are the
// counterproof that ordinary headers survive.
TEST(RelayHeaders, HopByHopHeadersStayOnTheirHop) {
    RawUpstream upstream([](Conn& conn) {
        std::string head = conn.readHead();
        // The request head goes back as the body, so the test can read it.
        respond(conn, 200,
                "Connection: X-Hop-Answer\r\nX-Hop-Answer: 1\r\nKeep-Alive: timeout=5\r\n"
                "Proxy-Authenticate: Basic\r\nX-Visible: 1\r\n",
                head);
    });
    Relay relay(local(upstream.port(), "/p"));
    CurlClient client;
    CurlResult r =
        client.run({"-H", "Connection: keep-alive, X-Hop-Request", "-H", "X-Hop-Request: 1", "-H", "Keep-Alive: 300",
                    "-H", "Proxy-Authorization: Basic c2VjcmV0", "-H", "Proxy-Connection: keep-alive", "-H",
                    "Te: deflate, trailers", "-H", "X-Kept: 1", relay.url("/")});
    ASSERT_EQ(lastStatus(r.headers), 200) << r.trace << relay.log();
    // The body is the head the upstream received, echoed by the handler above; r.headers is what
    // came back to the client.
    const std::string& sent = r.body;
    for (const char* gone : {"X-Hop-Request", "Keep-Alive", "Proxy-Authorization", "Proxy-Connection", "Connection"})
        EXPECT_FALSE(hasHeader(sent, gone)) << gone << " reached the upstream:\n" << sent;
    // Te is hop-by-hop as well, but its "trailers" member is kept so that the upstream knows it
    // may send them; "deflate" is dropped from the list.
    EXPECT_EQ(headerValue(sent, "Te"), "trailers");
    EXPECT_EQ(headerValue(sent, "X-Kept"), "1");
    for (const char* gone : {"X-Hop-Answer", "Keep-Alive", "Proxy-Authenticate"})
        EXPECT_FALSE(hasHeader(r.headers, gone)) << gone << " reached the client:\n" << r.headers;
    EXPECT_EQ(headerValue(r.headers, "X-Visible"), "1");
}

struct AdditionCase {
    std::string name;
    std::vector<std::string> args;  // curl arguments before the URL
    std::string header;
    std::optional<std::string> expected;  // nullopt: absent upstream
};

class NothingAdded : public testing::TestWithParam<AdditionCase> {};

// The rows with an absent header use curl's "-H Name:" form, which stops curl from sending its own
// default. If the header still turns up at the upstream, the relay put it there.
TEST_P(NothingAdded, TheUpstreamSeesOnlyWhatTheClientSent) {
    const AdditionCase& c = GetParam();
    RecordingUpstream upstream;
    Relay relay(local(upstream.port(), "/p"));
    CurlClient client;
    std::vector<std::string> args = c.args;
    args.push_back(relay.url("/"));
    CurlResult r = client.run(args);
    ASSERT_EQ(lastStatus(r.headers), 200) << r.trace << relay.log();
    std::string head = upstream.lastHead();
    // An absent header and an empty one are different outcomes, so absence is tested with
    // hasHeader and not by comparing with an empty value.
    if (c.expected)
        EXPECT_EQ(headerValue(head, c.header), *c.expected) << head;
    else
        EXPECT_FALSE(hasHeader(head, c.header)) << head;
}

// The emptyPost row guards the explicit zero: a POST without a body must still say Content-Length:
// 0 upstream. The noDecoding row wants the client's Accept-Encoding to arrive as sent.
INSTANTIATE_TEST_SUITE_P(
    Headers, NothingAdded,
    testing::Values(AdditionCase{"noUserAgent", {"-H", "User-Agent:"}, "User-Agent", std::nullopt},
                    AdditionCase{"userAgent", {"-A", "quorvantelix-app/2"}, "User-Agent", "quorvantelix-app/2"},
                    AdditionCase{"noAccept", {"-H", "Accept:"}, "Accept", std::nullopt},
                    AdditionCase{
                        "noContentType", {"-H", "Content-Type:", "--data-binary", "abc"}, "Content-Type", std::nullopt},
                    AdditionCase{"noExpect", {"--data-binary", "abc"}, "Expect", std::nullopt},
                    AdditionCase{"length", {"--data-binary", "abc"}, "Content-Length", "3"},
                    AdditionCase{"emptyPost", {"-X", "POST", "-H", "Content-Length: 0"}, "Content-Length", "0"},
                    AdditionCase{"noDecoding", {"-H", "Accept-Encoding: gzip"}, "Accept-Encoding", "gzip"}),
    byName);

// --- bodies ---

struct UploadCase {
    std::string name;
    std::vector<std::string> args;
};

class Upload : public testing::TestWithParam<UploadCase> {};

// The upstream's answer carries a SHA-256 in X-Body-Sha256, which is compared with the digest of
// the bytes generated here. That way 50,000,000 bytes need not be sent back to prove that none was
// lost, repeated or reordered.
TEST_P(Upload, FiftyMegabytesArriveByteExact) {
    TempDir dir;
    std::string body = patternBytes(50 * 1000 * 1000);
    writeFile(dir / "body", body);
    RecordingUpstream upstream;
    Relay relay(local(upstream.port(), "/p"));
    CurlClient client;
    std::vector<std::string> args = GetParam().args;
    // The "@" makes curl read the body from the file, and --data-binary sends it without touching
    // line breaks. The row's own arguments stay in front.
    args.insert(args.end(), {"--data-binary", "@" + (dir / "body").string(), relay.url("/")});
    CurlResult r = client.run(args);
    ASSERT_EQ(lastStatus(r.headers), 200) << r.trace << relay.log();
    EXPECT_EQ(headerValue(r.headers, "X-Body-Sha256"), sha256Hex(body));
}

// Curl adds Expect: 100-continue to large uploads by itself. The empty "Expect:" turns that off,
// so the first two rows send the body without waiting, and only the third goes through the interim
// 100 answer.
INSTANTIATE_TEST_SUITE_P(Framing, Upload,
                         testing::Values(UploadCase{"length", {"-H", "Expect:"}},
                                         UploadCase{"chunked", {"-H", "Transfer-Encoding: chunked", "-H", "Expect:"}},
                                         UploadCase{"continue", {"-H", "Expect: 100-continue"}}),
                         byName);

// The download goes to a file and both sides are hashed from disk. The size is compared first, so
// a cut answer can be told from a corrupted one.
TEST(RelayBody, TwoHundredMegabyteAnswerArrivesByteExact) {
    TempDir root;
    writeFile(root / "big.bin", patternBytes(200 * 1000 * 1000, 7));
    Nginx nginx(root.path());
    Relay relay(local(nginx.port(), "/big.bin"));
    CurlClient client;
    fs::path out = client.dir() / "download";
    CurlResult r = client.run({"-o", out.string(), relay.url("/")});
    ASSERT_EQ(lastStatus(r.headers), 200) << r.trace << relay.log();
    EXPECT_EQ(fs::file_size(out), 200u * 1000 * 1000);
    EXPECT_EQ(sha256OfFile(out), sha256OfFile(root / "big.bin"));
}

// The upstream holds back its second event until the test has read the first from curl's output. A
// relay that collected the whole body before passing it on could not get past that point.
TEST(RelayBody, EventStreamEventsArriveOneByOne) {
    std::promise<void> firstSeen;
    std::shared_future<void> seen = firstSeen.get_future().share();
    // The shared future is captured by value, so the handler waits on its own copy while the test
    // keeps the promise.
    RawUpstream upstream([seen](Conn& conn) {
        conn.readHead();
        // The length covers both events: "data: first" and two line feeds are 13 bytes, "data:
        // second-one" and two line feeds are 18, together 31.
        conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 31\r\n\r\n");
        conn.write("data: first\n\n");
        // The second event leaves only once the client has shown the first.
        if (seen.wait_for(15s) != std::future_status::ready) return;
        conn.write("data: second-one\n\n");
    });
    Relay relay(local(upstream.port(), "/events"));
    CurlClient client;
    Pipe out;
    // The test has to read while the transfer is still running, so curl is started directly with
    // its output on a pipe. It therefore gets the tag header here, -k for the relay's certificate,
    // and -N so that curl does not buffer the events itself.
    Child curl =
        spawn(client.program(), {"-sS", "-k", "-N", "-H", std::string("X-Asset-Tag: ") + Relay::kToken, relay.url("/")},
              pipeEnds(-1, out.write.get()));
    // The test gives up its copy of the write end; while it was open, the read end would never
    // report end of file, even after curl had exited.
    out.write.reset();
    std::string text = readUntil(out.read.get(), "data: first\n\n");
    ASSERT_NE(text.find("data: first"), std::string::npos) << "the first event was held back: " << relay.log();
    EXPECT_EQ(text.find("second"), std::string::npos);
    // Only now may the upstream go on; the check above has already shown that nothing of the
    // second event came early.
    firstSeen.set_value();
    text += readUntil(out.read.get(), "data: second-one\n\n");
    EXPECT_NE(text.find("data: second-one"), std::string::npos);
    EXPECT_EQ(curl.wait(), 0);
}

// Curl reports interim heads, the final head and trailers together as headers. So 103 and 200 are
// both looked for in r.headers, and lastStatus picks the final one. X-Checksum is sent nowhere but
// behind the last chunk, so finding its value proves that the trailer came through.
TEST(RelayAnswer, InterimAnswersAndTrailersPassThrough) {
    RawUpstream upstream([](Conn& conn) {
        conn.readHead();
        conn.write(
            "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
            "5\r\nhello\r\n0\r\nX-Checksum: abc123\r\n\r\n");
    });
    Relay relay(local(upstream.port(), "/p"));
    CurlClient client;
    // The client has to announce that it accepts trailers.
    CurlResult r = client.run({"-H", "Te: trailers", relay.url("/")});
    ASSERT_EQ(r.exitCode, 0) << r.trace << relay.log();
    EXPECT_NE(r.headers.find("HTTP/1.1 103"), std::string::npos) << r.headers;
    EXPECT_EQ(headerValue(r.headers, "Link"), "</style.css>; rel=preload");
    EXPECT_EQ(lastStatus(r.headers), 200);
    EXPECT_EQ(headerValue(r.headers, "Trailer"), "X-Checksum");
    EXPECT_EQ(headerValue(r.headers, "X-Checksum"), "abc123") << r.headers;
    EXPECT_EQ(r.body, "hello");
}

// --- failures ---

TEST(RelayFailure, UpstreamDownGives502ThenTheNextRequestTriesAgain) {
    // Nothing listens on this port yet. The number is kept because the upstream started later in
    // the test must appear at the very address the relay was given.
    std::uint16_t port = freePort();
    Relay relay(local(port, "/p"));
    CurlClient client;
    CurlResult down = client.run({relay.url("/")});
    EXPECT_EQ(lastStatus(down.headers), 502);
    EXPECT_EQ(down.body, "");
    EXPECT_NE(relay.logWith("http: proxy error: ").find("http: proxy error: "), std::string::npos) << relay.log();

    // The same relay process carries on, so a 200 now shows that the earlier failure to connect
    // was not remembered.
    RawUpstream upstream([](Conn& conn) { respond(conn, 200, "", "back"); }, port);
    CurlResult up = client.run({relay.url("/")});
    EXPECT_EQ(lastStatus(up.headers), 200) << up.trace << relay.log();
    EXPECT_EQ(up.body, "back");
}

struct BreakCase {
    std::string name;
    std::string answer;  // sent before the upstream closes
};

class BreakOff : public testing::TestWithParam<BreakCase> {};

// The 200 has already gone out when the upstream breaks off, so the status can no longer tell of
// the failure. The relay has to end the reply short of its framing, which curl reports with a
// non-zero exit code.
TEST_P(BreakOff, TheReplyIsCutAndTheReadFailureLogged) {
    std::string answer = GetParam().answer;
    RawUpstream upstream([answer](Conn& conn) {
        conn.readHead();
        conn.write(answer);
    });
    Relay relay(local(upstream.port(), "/p"));
    CurlClient client;
    CurlResult r = client.run({relay.url("/")});
    EXPECT_EQ(lastStatus(r.headers), 200);
    EXPECT_NE(r.exitCode, 0) << "the cut reply looked complete";
    EXPECT_NE(relay.logWith("read error during body copy").find("read error during body copy"), std::string::npos)
        << relay.log();
    // That log line goes with failures answered by a 502; a break in the body has its own message
    // and must not be logged as both.
    EXPECT_EQ(relay.log().find("http: proxy error"), std::string::npos) << relay.log();
}

// Both answers promise more than they deliver: 1,000 of 100,000 bytes in the first, and 4 bytes of
// a chunk whose size, hexadecimal 10, is 16 in the second.
INSTANTIATE_TEST_SUITE_P(
    Answers, BreakOff,
    testing::Values(BreakCase{"length", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x')},
                    BreakCase{"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123"}),
    byName);

// When the client hangs up, the relay must drop its upstream connection too, or an endless stream
// would go on with no reader.
TEST(RelayFailure, AClientThatGoesAwayEndsItsUpstreamRequest) {
    // The handler refers to this promise, so it is declared before the upstream and outlives it.
    std::promise<void> closed;
    std::future<void> upstreamClosed = closed.get_future();
    RawUpstream upstream([&closed](Conn& conn) {
        conn.readHead();
        // With neither a length nor chunked coding the body lasts until the connection closes, as
        // an open-ended stream does.
        conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
        // The limit keeps the handler from running forever. With the full 20 ms per round it takes
        // about 20 seconds, well beyond the 10 the test waits, so running out of rounds does not
        // pass for a closed connection.
        for (int i = 0; i < 1000; ++i) {
            if (!conn.write("data: tick\n\n")) break;
            if (conn.waitClosed(20ms)) break;
        }
        closed.set_value();
    });
    Relay relay(local(upstream.port(), "/p"));
    CurlClient client;
    CurlResult r = client.run({"-N", "--max-time", "1", relay.url("/")});
    // 28 is curl's exit code for a timeout: the client left because of --max-time and not because
    // the relay ended the reply.
    EXPECT_EQ(r.exitCode, 28);
    EXPECT_EQ(upstreamClosed.wait_for(10s), std::future_status::ready);
}

// --- TLS upstream ---

class TlsUpstream : public testing::Test {
protected:
    // The order matters: the password file and the certificates must exist before nginx starts, as
    // its configuration names them.
    void SetUp() override {
        writeFile(root_ / "index.html", "secret page\n");
        fs::create_directory(root_ / "uploads");
        // The nginx workers may run as another user than the test and still have to create files
        // here.
        fs::permissions(root_ / "uploads", fs::perms::all);
        // The password contains a colon, a space and an at sign, so a login succeeds only if the
        // relay decodes the escapes in the target URL correctly.
        writeFile(root_ / "htpasswd", "alice:" + apr1("s3cr:t p@ss") + "\n");
        nginx_.emplace(root_.path(), "ssl http2",
                       "    ssl_certificate " + ca_.certFile().string() + ";\n" + "    ssl_certificate_key " +
                           ca_.keyFile().string() + ";\n" + "    auth_basic \"relay\";\n    auth_basic_user_file " +
                           (root_ / "htpasswd").string() + ";\n    location /uploads/ { dav_methods PUT; }\n");
    }
    // The user info has to end with its own "@"; nothing is inserted between it and the host.
    std::string target(const std::string& userInfo, const std::string& path = "/index.html") const {
        return "https://" + userInfo + "127.0.0.1:" + std::to_string(nginx_->port()) + path;
    }
    // Has the openssl program produce the password hash in the apr1 form that nginx reads from a
    // user file. The output goes through a file, and only its first line is kept, because a line
    // break inside the hash would split the password entry.
    std::string apr1(const std::string& password) {
        fs::path out = root_ / "hash";
        Child child = spawn(findProgram("openssl"), {"passwd", "-apr1", password}, Redirect{{}, out, {}});
        require(child.wait() == 0, "openssl passwd");
        std::string hash = readFile(out);
        return hash.substr(0, hash.find('\n'));
    }

    TempDir root_;
    TestCa ca_;
    // Optional because nginx can start only after SetUp has written its files. Declared after the
    // directory and the certificates, it is destroyed before them.
    std::optional<Nginx> nginx_;
    CurlClient client_;
};

TEST_F(TlsUpstream, SpeaksHttp2AndTheUpstreamChecksTheCredentials) {
    // SSL_CERT_FILE makes the test's own authority the one the relay trusts; without it the
    // upstream's certificate would be refused.
    Relay relay(target("alice:s3cr%3At%20p%40ss@"), {"SSL_CERT_FILE=" + ca_.caFile().string()});
    CurlResult r = client_.run({relay.url("/anything")});
    EXPECT_EQ(lastStatus(r.headers), 200) << r.trace << relay.log();
    EXPECT_EQ(r.body, "secret page\n");
    std::string log = nginx_->accessLogWith("|alice|");
    // The protocol is read from the access log of nginx, since the client's side of the exchange
    // does not show which version was spoken upstream.
    EXPECT_NE(log.find("GET /index.html HTTP/2.0|HTTP/2.0|"), std::string::npos) << log;
    EXPECT_NE(log.find("|200|alice|"), std::string::npos) << log;
    // HTTP/2 names arrive in lower case; the client gets the usual form.
    EXPECT_NE(r.headers.find("\nContent-Type: text/html"), std::string::npos) << r.headers;
}

// HTTP/2 has no chunked coding, so a body that arrives chunked must be framed anew on its way up.
// Both ways of sending have to leave the same file behind.
TEST_F(TlsUpstream, UploadsOverHttp2ArriveByteExact) {
    Relay relay(target("alice:s3cr%3At%20p%40ss@", "/uploads/body.bin"), {"SSL_CERT_FILE=" + ca_.caFile().string()});
    std::string body = patternBytes(20 * 1000 * 1000, 3);
    writeFile(client_.dir() / "body", body);
    for (std::string framing : {"length", "chunked"}) {
        // Without this the second round would overwrite the file and nginx would answer 204
        // instead of 201; a failed upload could also go unnoticed behind the first round's file.
        fs::remove(root_ / "uploads" / "body.bin");
        std::vector<std::string> args{"-T", (client_.dir() / "body").string(), relay.url("/")};
        if (framing == "chunked") args.insert(args.begin(), {"-H", "Transfer-Encoding: chunked"});
        CurlResult r = client_.run(args);
        EXPECT_EQ(lastStatus(r.headers), 201) << framing << r.trace << relay.log();
        EXPECT_EQ(sha256OfFile(root_ / "uploads" / "body.bin"), sha256Hex(body)) << framing;
    }
    EXPECT_NE(nginx_->accessLogWith("PUT /uploads/body.bin HTTP/2.0").find("PUT /uploads/body.bin HTTP/2.0"),
              std::string::npos);
}

// A 401 is a proper answer of the upstream and is passed on as such; 502 is left for upstreams
// that could not be reached or understood.
TEST_F(TlsUpstream, WrongCredentialsAreRefusedByTheUpstream) {
    Relay relay(target("alice:wrong@"), {"SSL_CERT_FILE=" + ca_.caFile().string()});
    CurlResult r = client_.run({relay.url("/")});
    EXPECT_EQ(lastStatus(r.headers), 401) << r.trace << relay.log();
}

// The test's authority is not made known to the relay here, so the connection fails during the
// handshake. The empty access log shows that no request, and so no credentials, went out. The
// target URL contains the password, which the logged error must not repeat.
TEST_F(TlsUpstream, AnUntrustedCertificateGives502) {
    Relay relay(target("alice:s3cr%3At%20p%40ss@"), {"SSL_CERT_FILE=", "SSL_CERT_DIR="});
    CurlResult r = client_.run({relay.url("/")});
    EXPECT_EQ(lastStatus(r.headers), 502) << r.trace;
    EXPECT_EQ(r.body, "");
    std::string log = relay.logWith("http: proxy error: ");
    EXPECT_NE(log.find("http: proxy error: "), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cr"), std::string::npos) << log;
    EXPECT_EQ(nginx_->accessLog(), "");
}

// --- upgrades ---

// An upstream that switches to an echo protocol; with `answered` other than
// "echo" it claims another protocol instead.
RawUpstream::Handler echoUpstream(std::string answered, std::shared_ptr<std::string> head) {
    // Both captures are copies, as the handler runs after this function has returned. The shared
    // string is filled before the 101 is written, so a test that has seen the 101 can read the
    // head.
    return [answered, head](Conn& conn) {
        *head = conn.readHead();
        conn.write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " + answered +
                   "\r\nX-Echo: on\r\n\r\n");
        for (;;) {
            std::string piece = conn.readSome();
            // An empty piece means the other side has closed, which ends the echo.
            if (piece.empty()) return;
            conn.write("echo:" + piece);
            if (piece.find("bye") != std::string::npos) return;  // closes the connection
        }
    };
}

// After the 101 the bytes are no longer HTTP, so openssl s_client plays the client: it passes on
// whatever is written to its input and prints whatever arrives.
TEST(RelayUpgrade, TheTunnelCopiesBothWaysUntilOneSideCloses) {
    auto head = std::make_shared<std::string>();
    RawUpstream upstream(echoUpstream("echo", head));
    Relay relay(local(upstream.port(), "/ws"));
    TempDir dir;
    fs::path openssl = clientCopy("openssl", dir.path());
    Pipe in, out;
    Redirect pipes = pipeEnds(in.read.get(), out.write.get());
    pipes.err = dir / "err";
    // With -quiet, s_client prints no session or certificate details, so the pipe carries only
    // what the relay sent.
    Child client =
        spawn(openssl, {"s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(relay.port())}, pipes);
    // The child has its own copies of these ends. If the test kept the write end of the output
    // pipe, the end of file awaited at the bottom could never appear.
    in.read.reset();
    out.write.reset();
    auto send = [&](const std::string& text) {
        // A failed ASSERT leaves only this lambda; the test itself goes on to its next read.
        ASSERT_EQ(::write(in.write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    send("GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Asset-Tag: " + std::string(Relay::kToken) +
         "\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
    std::string answer = readUntil(out.read.get(), "\r\n\r\n");
    ASSERT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer << relay.log();
    EXPECT_EQ(headerValue(answer, "Upgrade"), "echo");
    EXPECT_EQ(headerValue(answer, "X-Echo"), "on");
    EXPECT_EQ(headerValue(*head, "Connection"), "Upgrade");
    EXPECT_EQ(headerValue(*head, "Upgrade"), "echo");
    // An upgrade follows the target URL like any other request: the client asked for /chat, the
    // upstream sees /ws.
    EXPECT_EQ(requestLine(*head), "GET /ws HTTP/1.1");

    send("ping-1");
    EXPECT_NE(readUntil(out.read.get(), "echo:ping-1").find("echo:ping-1"), std::string::npos);
    send("ping-2 bye");
    EXPECT_NE(readUntil(out.read.get(), "echo:ping-2 bye").find("echo:ping-2 bye"), std::string::npos);
    // The upstream closed after "bye": the client's connection ends too.
    readUntil(out.read.get(), "never sent", 10s);
    pollfd p{out.read.get(), POLLIN, 0};
    // A closed pipe counts as ready, just as waiting data does, so the read below tells the two
    // apart: 0 means end of file, 1 would be an unexpected byte.
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    char c;
    EXPECT_EQ(::read(out.read.get(), &c, 1), 0) << "the client connection stayed open";
}

struct RefusedUpgradeCase {
    std::string name;
    std::string requested;
    std::string answered;
    std::string logged;
};

class RefusedUpgrade : public testing::TestWithParam<RefusedUpgradeCase> {};

// A switch is passed on only if the protocol asked for is well formed and the upstream answers
// with that same one. Otherwise the client gets a 502 with an empty body, and the log gives the
// reason.
TEST_P(RefusedUpgrade, Gives502) {
    const RefusedUpgradeCase& c = GetParam();
    auto head = std::make_shared<std::string>();
    RawUpstream upstream(echoUpstream(c.answered, head));
    Relay relay(local(upstream.port(), "/ws"));
    CurlClient client;
    CurlResult r = client.run({"-H", "Connection: Upgrade", "-H", "Upgrade: " + c.requested, relay.url("/")});
    EXPECT_EQ(lastStatus(r.headers), 502) << r.trace;
    EXPECT_EQ(r.body, "");
    EXPECT_NE(relay.logWith(c.logged).find(c.logged), std::string::npos) << relay.log();
}

// In the mismatch row the fault lies in the answer: "echo" was asked for and "other" came back. In
// the unprintable row it lies in the request, whose protocol name ends in two bytes outside ASCII;
// the upstream would have answered "echo".
INSTANTIATE_TEST_SUITE_P(Protocols, RefusedUpgrade,
                         testing::Values(RefusedUpgradeCase{"mismatch", "echo", "other",
                                                            "backend tried to switch protocol \"other\""},
                                         RefusedUpgradeCase{"unprintable", "caf\xC3\xA9", "echo", "invalid protocol"}),
                         byName);

// Asking for an upgrade does not oblige the upstream to switch. Nginx serves the static page as
// usual, and the relay must deliver that 200 with its body instead of treating the missing 101 as
// an error.
TEST(RelayUpgrade, AnUpstreamThatDoesNotSwitchAnswersNormally) {
    TempDir root;
    writeFile(root / "index.html", "plain page\n");
    Nginx nginx(root.path());
    Relay relay(local(nginx.port(), "/index.html"));
    CurlClient client;
    CurlResult r = client.run({"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", relay.url("/")});
    EXPECT_EQ(lastStatus(r.headers), 200) << r.trace << relay.log();
    EXPECT_EQ(r.body, "plain page\n");
}

}  // namespace
}  // namespace relay_test
