// The relay against hostile and unusual peers: forwarding fields too long
// to join, upstreams whose answers break the rules, one request that tries
// to stall the rest, and a client that leaves early.
//
// Requests are written byte for byte from this process, which the process
// check admits because this test binary's file name carries the word.

#include "support/raw_upstream.hpp"
#include "support/relay.hpp"
#include "support/table_rows.hpp"
#include "support/tls_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relay_test {
namespace {

// Table rows carry a name, used for the test's name and in its messages.
using relay_test::PrintTo;

// --- request heads the relay cannot send on ---

TEST(RequestHead, ForwardedForValuesTooLongToJoinGive431) {
    RecordingUpstream upstream;
    Relay relay(localUrl(upstream.port()));
    TlsClient client(relay.port());
    std::string values;
    for (int i = 0; i < 3; ++i) values += "X-Forwarded-For: " + std::string(30000, '1') + "\r\n";
    client.send(withToken("GET /a HTTP/1.1", values) + withToken("GET /b HTTP/1.1", "Connection: close\r\n"));
    std::string answer = client.readAll(5s);
    EXPECT_EQ(statusOf(answer), 431) << answer;
    // The connection goes on with the next request.
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_EQ(upstream.heads().size(), 1u);
    EXPECT_EQ(relay.log().find("panic"), std::string::npos) << relay.log();
}

// --- answers that break the rules ---

struct AnswerCase {
    std::string name;
    std::string answer;  // what the upstream sends, then closes
};

std::string get(Relay& relay, const std::string& target) {
    TlsClient client(relay.port());
    client.send(withToken("GET " + target + " HTTP/1.1", "Connection: close\r\n"));
    return client.readAll(5s);
}

class FaultyAnswer : public testing::TestWithParam<AnswerCase> {};

// The client gets 502, never a head it would read otherwise than curl did;
// nothing of the faulty answer survives, and the next request is served.
TEST_P(FaultyAnswer, Gives502AndTheServiceGoesOn) {
    ScriptedUpstream upstream({GetParam().answer});
    Relay relay(localUrl(upstream.port()));
    std::string answer = get(relay, "/?case=0");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n") ||
                (answer.starts_with("HTTP/1.1 103 ") && answer.find("HTTP/1.1 502 ") != std::string::npos))
        << answer;
    EXPECT_EQ(answer.find("injected"), std::string::npos) << answer;
    // An interim answer passes once, never a second time for the final head.
    EXPECT_EQ(answer.find("HTTP/1.1 103 "), answer.rfind("HTTP/1.1 103 ")) << answer;
    // The log is written by a thread of its own: the line may follow the answer.
    EXPECT_NE(relay.logWith("http: proxy error: ").find("http: proxy error: "), std::string::npos) << relay.log();
    std::string next = get(relay, "/next");
    EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next << relay.log();
    EXPECT_TRUE(next.ends_with("\r\n\r\nfine")) << next;
    EXPECT_EQ(relay.log().find("panic"), std::string::npos) << relay.log();
}

const std::string longValue(70000, 'v');

INSTANTIATE_TEST_SUITE_P(
    Answers, FaultyAnswer,
    testing::Values(
        AnswerCase{"lengthAndChunked",
                   "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        AnswerCase{"twoLengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nhello"},
        AnswerCase{"invalidLength", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello"},
        AnswerCase{"bareCrInValue", "HTTP/1.1 200 OK\r\nX-A: a\rSet-Cookie: injected=1\r\nContent-Length: 2\r\n\r\nok"},
        AnswerCase{"spaceInName", "HTTP/1.1 200 OK\r\nX A: injected\r\nContent-Length: 2\r\n\r\nok"},
        AnswerCase{"spaceBeforeColon", "HTTP/1.1 200 OK\r\nX-A : injected\r\nContent-Length: 2\r\n\r\nok"},
        AnswerCase{"lowerCaseStatusLine", "http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        AnswerCase{"statusBelow100",
                   "HTTP/1.1 099 Odd\r\nX-A: injected\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        AnswerCase{"lowerCaseAfterInterim",
                   "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nhttp/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        AnswerCase{"valueOver64KiB", "HTTP/1.1 200 OK\r\nX-Big: " + longValue + "\r\nContent-Length: 2\r\n\r\nok"},
        AnswerCase{"trailerNamesOver64KiB", "HTTP/1.1 200 OK\r\nTrailer: " + std::string(40000, 'a') +
                                                "\r\nTrailer: " + std::string(40000, 'b') +
                                                "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        AnswerCase{"interimValueOver64KiB", "HTTP/1.1 103 Early Hints\r\nX-Big: " + longValue +
                                                "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}),
    byName);

TEST(AnswerHead, RepeatedEqualLengthsAndAMissingReasonAreReadAsOne) {
    ScriptedUpstream upstream(
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 204\r\n\r\n"});
    Relay relay(localUrl(upstream.port()));
    std::string answer = get(relay, "/?case=0");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_EQ(answer.find("Content-Length"), answer.rfind("Content-Length")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;
    EXPECT_TRUE(get(relay, "/?case=1").starts_with("HTTP/1.1 204 No Content\r\n"));
}

TEST(AnswerHead, AnUpgradeAnswerWithAFieldOver64KiBGives502) {
    RawUpstream upstream([](Conn& conn) {
        conn.readHead();
        conn.write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\nX-Big: " + longValue +
                   "\r\n\r\n");
        conn.waitClosed(5s);
    });
    Relay relay(localUrl(upstream.port()));
    TlsClient client(relay.port());
    client.send(withToken("GET /ws HTTP/1.1", "Connection: Upgrade\r\nUpgrade: echo\r\n"));
    std::string answer = client.readUntil("\r\n\r\n", 5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer.substr(0, 200);
    EXPECT_EQ(relay.log().find("panic"), std::string::npos) << relay.log();
}

// --- no request stalls the others ---

TEST(Stalls, AHeadOfManyFieldsDoesNotHoldUpOtherConnections) {
    RecordingUpstream upstream;
    Relay relay(localUrl(upstream.port()));
    std::string fields;
    for (int i = 0; i < 100000; ++i) fields += "X-F: " + std::to_string(i % 10) + "\r\n";
    std::atomic<bool> bigDone{false};
    std::string bigAnswer;
    const auto cpuBefore = cpuTime(relay.pid());
    std::thread big([&] {
        TlsClient client(relay.port());
        client.send(withToken("GET /big HTTP/1.1", fields + "Connection: close\r\n"));
        bigAnswer = client.readAll(60s);
        bigDone = true;
    });
    // Small requests meanwhile are served.
    for (int i = 0; i < 20 && !bigDone; ++i) {
        EXPECT_TRUE(get(relay, "/small").starts_with("HTTP/1.1 200 OK\r\n"));
    }
    big.join();
    EXPECT_TRUE(bigAnswer.starts_with("HTTP/1.1 200 OK\r\n")) << bigAnswer.substr(0, 200);
    // Work done, not time, which a busy machine stretches: quadratic work on
    // the event loop held every other request 7 s and more; the head and
    // the small requests cost the relay a few tenths of a second (about a
    // second in the sanitized build).
    const auto spent = cpuTime(relay.pid()) - cpuBefore;
    EXPECT_LT(spent, 5s) << spent.count() << " ms of the relay's CPU";
    auto heads = upstream.heads();
    ASSERT_FALSE(heads.empty());
    std::string bigHead;
    for (const auto& head : heads)
        if (head.size() > bigHead.size()) bigHead = head;
    std::size_t fieldsSeen = 0;
    for (std::size_t at = bigHead.find("\r\nX-F: "); at != std::string::npos; at = bigHead.find("\r\nX-F: ", at + 1))
        ++fieldsSeen;
    EXPECT_EQ(fieldsSeen, 100000u) << "fields lost on the way";
}

// --- a client that leaves is noticed at once ---

TEST(ClientEnd, AClientLeavingBeforeTheAnswerEndsTheUpstreamRequest) {
    struct Case {
        const char* name;
        std::string body;
        bool graceful;  // close_notify first
    };
    const Case cases[] = {{"no body", "", false},
                          {"with a body", "Content-Length: 5\r\n\r\nhello", false},
                          {"closing properly", "", true}};
    for (const auto& [name, body, graceful] : cases) {
        SCOPED_TRACE(name);
        std::promise<void> received;
        std::promise<bool> closed;
        std::future<bool> upstreamClosed = closed.get_future();
        RawUpstream upstream([&received, &closed](Conn& conn) {
            std::string head = conn.readHead();
            conn.readBody(head, [](std::string_view) {});
            received.set_value();
            closed.set_value(conn.waitClosed(20s));  // never answers
        });
        Relay relay(localUrl(upstream.port()));
        TlsClient client(relay.port());
        std::string head = withToken(body.empty() ? "GET /a HTTP/1.1" : "POST /a HTTP/1.1");
        if (!body.empty()) head = head.substr(0, head.size() - 2) + body;
        client.send(head);
        // The client leaves once the request is upstream, body and all.
        ASSERT_EQ(received.get_future().wait_for(15s), std::future_status::ready) << relay.log();
        if (graceful)
            client.close();
        else
            client.drop();
        // Noticed when the client leaves: nothing else would end the upstream
        // request (the upstream never answers, TCP keep-alive probes come
        // after 30 s), so the limit only needs to be far above any delay.
        ASSERT_EQ(upstreamClosed.wait_for(15s), std::future_status::ready);
        EXPECT_TRUE(upstreamClosed.get());
        std::string log = relay.logWith("http: proxy error: client went away");
        EXPECT_NE(log.find("http: proxy error: client went away"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace relay_test
