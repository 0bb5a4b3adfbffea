// What the client gets back: exactly the upstream's answer, or a clear
// refusal. Answers the relay cannot pass on unchanged (a transfer coding it
// would have to remove, trailers that are not trailers, a head beyond what
// the upstream side can read), request heads beyond what the upstream side
// can send, and when a head goes out.
//
// Requests are written byte for byte from this process, which the process
// check admits because this test binary's file name carries the word.

#include "support/raw_upstream.hpp"
#include "support/relay.hpp"
#include "support/table_rows.hpp"
#include "support/tls_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace relay_test {
namespace {

using relay_test::PrintTo;

// One request on a connection of its own; all that arrives until it closes.
std::string fetch(Relay& relay, const std::string& method, const std::string& target) {
    TlsClient client(relay.port());
    client.send(withToken(method + " " + target + " HTTP/1.1", "Connection: close\r\n"));
    return client.readAll(10s);
}

void expectServiceGoesOn(Relay& relay) {
    std::string next = fetch(relay, "GET", "/next");
    EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next << relay.log();
    EXPECT_TRUE(next.ends_with("\r\n\r\nfine")) << next;
    EXPECT_EQ(relay.log().find("panic"), std::string::npos) << relay.log();
}

// --- transfer codings ---

struct CodingCase {
    std::string name;
    std::string method;
    std::string answer;  // what the upstream sends, then closes
    int status;
    std::string logged;  // in the log line of a 502
};

class AnswerCoding : public testing::TestWithParam<CodingCase> {};

// A body in a coding other than chunked would reach the client without the
// coding that explains its bytes: nothing of it is passed on.
TEST_P(AnswerCoding, AnyCodingButChunkedGives502) {
    const CodingCase& c = GetParam();
    ScriptedUpstream upstream({c.answer});
    Relay relay(localUrl(upstream.port()));
    std::string answer = fetch(relay, c.method, "/?case=0");
    EXPECT_EQ(statusOf(answer), c.status) << answer << relay.log();
    if (c.status == 502) {
        EXPECT_EQ(headerValue(answer, "Content-Length"), "0") << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
        std::string log = relay.logWith(c.logged);
        EXPECT_NE(log.find("http: proxy error: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    expectServiceGoesOn(relay);
}

const std::string gzipBytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x04\x00", 13);

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerCoding,
    testing::Values(
        CodingCase{"gzipThenChunked", "GET",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\nd\r\n" + gzipBytes + "\r\n0\r\n\r\n",
                   502, "transfer coding \"gzip\""},
        CodingCase{"gzipAloneUntilClose", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" + gzipBytes, 502,
                   "transfer coding \"gzip\""},
        CodingCase{"inTwoFields", "GET",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5\r\nxxxxx\r\n0\r\n\r\n",
                   502, "transfer coding \"deflate\""},
        // Chunked takes no parameters; Beast would decode these as chunked.
        CodingCase{"chunkedWithAParameter", "GET",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked;x=1\r\n\r\n2\r\nok\r\n0\r\n\r\n", 502,
                   "transfer coding \"chunked;x=1\""},
        CodingCase{"chunkedWithABareSemicolon", "GET",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked;\r\n\r\n2\r\nok\r\n0\r\n\r\n", 502,
                   "transfer coding \"chunked;\""},
        // No body follows: nothing would be misread.
        CodingCase{"headAnswer", "HEAD", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 200, ""},
        CodingCase{"chunkedAlone", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
                   200, ""}),
    byName);

// --- trailers ---

struct TrailerCase {
    std::string name;
    std::string field;  // the trailer line, sent after the last chunk
};

class AnswerTrailer : public testing::TestWithParam<TrailerCase> {};

// A field that frames or routes a message, or belongs to one connection,
// means nothing after the body, and a client that merges trailers into the
// head would read it there: such an answer is refused, never passed on.
TEST_P(AnswerTrailer, AFieldThatCannotBeATrailerFailsTheAnswer) {
    const TrailerCase& c = GetParam();
    ScriptedUpstream upstream(
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
         "5\r\nhello\r\n0\r\nX-Sum: 1\r\n" +
         c.field + "\r\n\r\n"});
    Relay relay(localUrl(upstream.port()));
    TlsClient client(relay.port());
    client.send(withToken("GET /?case=0 HTTP/1.1", "Te: trailers\r\nConnection: close\r\n"));
    std::string answer = client.readAll(10s);
    EXPECT_EQ(answer.find(c.field, answer.find("\r\n\r\n")), std::string::npos) << answer;
    // A clear 502 when nothing was written yet, else a reply cut short.
    if (statusOf(answer) != 502) {
        EXPECT_EQ(statusOf(answer), 200) << answer;
        EXPECT_FALSE(answer.ends_with("\r\n\r\n")) << answer;
    }
    std::string log = relay.logWith("trailer");
    EXPECT_NE(log.find("trailer"), std::string::npos) << log;
    expectServiceGoesOn(relay);
}

INSTANTIATE_TEST_SUITE_P(Trailers, AnswerTrailer,
                         testing::Values(TrailerCase{"contentLength", "Content-Length: 99"},
                                         TrailerCase{"transferEncoding", "Transfer-Encoding: gzip"},
                                         TrailerCase{"host", "Host: elsewhere.example"},
                                         TrailerCase{"connection", "Connection: close"},
                                         TrailerCase{"trailer", "Trailer: X-More"},
                                         TrailerCase{"upgrade", "Upgrade: websocket"}),
                         byName);

// --- an upgrade's answers, read as any other HTTP/1.1 answer ---

struct UpgradeAnswerCase {
    std::string name;
    std::string answer;    // what the upstream sends, then closes
    std::string expected;  // what the client receives begins so
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

class UpgradeAnswer : public testing::TestWithParam<UpgradeAnswerCase> {};

// The answer to a request that asks for an upgrade goes through the same
// steps as any other: its status checked, its head within the bound, its
// trailers relayed or refused.
TEST_P(UpgradeAnswer, IsReadAsAnyHttp11Answer) {
    const UpgradeAnswerCase& c = GetParam();
    ScriptedUpstream upstream({c.answer});
    Relay relay(localUrl(upstream.port()));
    TlsClient client(relay.port());
    client.send(withToken("GET /?case=0 HTTP/1.1", "Te: trailers\r\nConnection: Upgrade, close\r\nUpgrade: echo\r\n"));
    std::string answer = client.readAll(10s);
    EXPECT_TRUE(answer.starts_with(c.expected)) << answer.substr(0, 300) << relay.log();
    for (const auto& text : c.present) EXPECT_NE(answer.find(text), std::string::npos) << text << "\n" << answer;
    for (const auto& text : c.absent) EXPECT_EQ(answer.find(text), std::string::npos) << text << "\n" << answer;
    EXPECT_EQ(relay.log().find("panic"), std::string::npos) << relay.log();
}

const std::string chunkedWithTrailer =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n2\r\nok\r\n0\r\n";

INSTANTIATE_TEST_SUITE_P(
    Answers, UpgradeAnswer,
    testing::Values(UpgradeAnswerCase{"trailers",
                                      chunkedWithTrailer + "X-Sum: 1\r\n\r\n",
                                      "HTTP/1.1 200 OK\r\n",
                                      {"\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 1\r\n\r\n"},
                                      {}},
                    UpgradeAnswerCase{"refusedTrailer",
                                      chunkedWithTrailer + "Host: elsewhere\r\n\r\n",
                                      "HTTP/1.1 200 OK\r\n",
                                      {"\r\n\r\n2\r\nok\r\n"},
                                      {"0\r\n", "elsewhere"}},
                    UpgradeAnswerCase{"trailerOver64KiB",
                                      chunkedWithTrailer + "X-Big: " + std::string(70000, 'b') + "\r\n\r\n",
                                      "HTTP/1.1 200 OK\r\n",
                                      {"\r\n\r\n2\r\nok\r\n"},
                                      {"0\r\n", "X-Big"}},
                    UpgradeAnswerCase{"statusBelow100",
                                      "HTTP/1.1 099 Odd\r\nContent-Length: 2\r\n\r\nok",
                                      "HTTP/1.1 502 Bad Gateway\r\n",
                                      {},
                                      {"ok"}},
                    UpgradeAnswerCase{"switchWithoutReason",
                                      "HTTP/1.1 101\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n",
                                      "HTTP/1.1 101 Switching Protocols\r\n",
                                      {"\r\nUpgrade: echo\r\n"},
                                      {}}),
    byName);

// --- the limits on heads ---

// `count` fields of `valueBytes` each, well under the 64 KiB a field may hold.
std::string manyFields(int count, std::size_t valueBytes) {
    std::string fields;
    for (int i = 0; i < count; ++i)
        fields += "X-Field-" + std::to_string(i) + ": " + std::string(valueBytes, 'v') + "\r\n";
    return fields;
}

// An answer head may be as large as a request head the server reads
// (1 MiB and 4 KiB).
TEST(HeadLimits, AnAnswerHeadOverTheRelaysLimitGives502SayingSo) {
    const std::string under = manyFields(20, 50000);  // 1,000,3xx bytes of head in all
    const std::string over = manyFields(22, 50000);   // 1,100,4xx
    ScriptedUpstream upstream({"HTTP/1.1 200 OK\r\n" + under + "Content-Length: 2\r\n\r\nok",
                               "HTTP/1.1 200 OK\r\n" + over + "Content-Length: 2\r\n\r\nok"});
    Relay relay(localUrl(upstream.port()));

    std::string answer = fetch(relay, "GET", "/?case=0");
    EXPECT_EQ(statusOf(answer), 200) << answer.substr(0, 200) << relay.log();
    EXPECT_NE(answer.find("X-Field-19: vvv"), std::string::npos);
    EXPECT_TRUE(answer.ends_with("\r\n\r\nok"));

    answer = fetch(relay, "GET", "/?case=1");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer.substr(0, 200);
    EXPECT_EQ(answer.find("X-Field-"), std::string::npos);
    std::string log = relay.logWith("answer head too large");
    EXPECT_NE(log.find("http: proxy error: answer head too large"), std::string::npos) << log;
    expectServiceGoesOn(relay);
}

// A request head the server reads goes up as long as the rewrite leaves it
// within the same bound; one the rewrite takes past it (here, the target's
// long path) is refused at the relay's door, with nothing sent upstream.
TEST(HeadLimits, ARequestHeadTooLargeToSendUpstreamGets431) {
    struct Case {
        const char* name;
        int fields;        // of 50,000 bytes: the head is about fields * 50 KB
        std::size_t path;  // bytes of the target's path
        int status;
    };
    // The server reads heads up to 1,052,672 bytes.
    const Case cases[] = {{"1,050,362 bytes", 21, 2, 200}, {"1,050,362 bytes and an 8 KiB path", 21, 8192, 431}};
    for (const auto& [name, fields, path, status] : cases) {
        SCOPED_TRACE(name);
        RecordingUpstream upstream;
        Relay relay(localUrl(upstream.port(), "/" + std::string(path - 1, 'p')));
        TlsClient client(relay.port());
        client.send(withToken("GET /a HTTP/1.1", manyFields(fields, 50000) + "Connection: close\r\n"));
        std::string answer = client.readAll(20s);
        EXPECT_EQ(statusOf(answer), status) << answer.substr(0, 200) << relay.log();
        EXPECT_EQ(upstream.heads().size(), status == 200 ? 1u : 0u);
        if (status == 431) {
            std::string log = relay.logWith("request head too large");
            EXPECT_NE(log.find("http: request head too large to relay: "), std::string::npos) << log;
        }
    }
}

// An upgrade's head is bounded as any other request's: nothing goes up.
TEST(HeadLimits, AnUpgradeHeadTooLargeToSendUpstreamGets431) {
    RecordingUpstream upstream;
    Relay relay(localUrl(upstream.port(), "/" + std::string(8191, 'p')));
    TlsClient client(relay.port());
    client.send(
        withToken("GET /a HTTP/1.1", manyFields(21, 50000) + "Connection: Upgrade, close\r\nUpgrade: echo\r\n"));
    std::string answer = client.readAll(20s);
    EXPECT_EQ(statusOf(answer), 431) << answer.substr(0, 200) << relay.log();
    EXPECT_EQ(upstream.heads().size(), 0u);
    std::string log = relay.logWith("request head too large");
    EXPECT_NE(log.find("http: request head too large to relay: "), std::string::npos) << log;
}

// --- when the head goes out ---

// A head with no body byte behind it yet reaches the client at once: a long
// poll or a slow export shows its status while the body is still to come.
TEST(HeadTiming, AHeadReachesTheClientBeforeItsBody) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    RawUpstream upstream([released](Conn& conn) {
        conn.readHead();
        conn.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
        released.wait();
        conn.write("ok");
    });
    Relay relay(localUrl(upstream.port()));
    TlsClient client(relay.port());
    client.send(withToken("GET / HTTP/1.1", "Connection: close\r\n"));
    const std::string head = client.readUntil("\r\n\r\n", 10s);
    release.set_value();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n") && head.ends_with("\r\n\r\n")) << head << relay.log();
    EXPECT_TRUE(client.readAll().ends_with("\r\n\r\nok"));
}

}  // namespace
}  // namespace relay_test
