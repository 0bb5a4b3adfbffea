// What the upstream receives: exactly the client's request, once, on a
// connection that no earlier request changed, and again only when the rule
// for a request that got no answer allows it. Raw upstreams record each
// request byte for byte.
//
// Requests are written byte for byte from this process, which the process
// check admits because this test binary's file name carries the word.

#include "support/raw_upstream.hpp"
#include "support/relay.hpp"
#include "support/table_rows.hpp"
#include "support/tls_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relay_test {
namespace {

using relay_test::PrintTo;

// One request as the upstream received it.
struct Received {
    std::string head;
    std::string body;
};

// Requests kept in arrival order, from any connection's thread.
class Log {
public:
    void add(Received r) {
        std::lock_guard lock(mutex_);
        all_.push_back(std::move(r));
    }
    std::vector<Received> all() const {
        std::lock_guard lock(mutex_);
        return all_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Received> all_;
};

Received readRequest(Conn& conn) {
    Received r{conn.readHead(), {}};
    if (!r.head.empty()) conn.readBody(r.head, [&](std::string_view piece) { r.body.append(piece); });
    return r;
}

// --- the method is the client's ---

struct HeadCase {
    std::string name;
    std::string framing;  // the body's framing header
    std::string body;     // as the client sends it
};

class HeadWithBody : public testing::TestWithParam<HeadCase> {};

// A body never turns HEAD into another method: the upstream gets HEAD, with
// the body as the client framed it, and its answer ends with its head.
TEST_P(HeadWithBody, GoesUpAsHeadWithTheBody) {
    const HeadCase& c = GetParam();
    Log log;
    RawUpstream upstream([&log](Conn& conn) {
        for (;;) {
            Received r = readRequest(conn);
            if (r.head.empty()) return;
            log.add(r);
            if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Seen: yes\r\n\r\n")) return;
        }
    });
    Relay relay(localUrl(upstream.port()));
    TlsClient client(relay.port());
    client.send(withToken("HEAD /t HTTP/1.1", c.framing + "Connection: close\r\n") + c.body);
    std::string answer = client.readAll(10s);
    EXPECT_EQ(statusOf(answer), 200) << answer << relay.log();
    EXPECT_NE(answer.find("X-Seen: yes"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
    auto received = log.all();
    ASSERT_EQ(received.size(), 1u) << relay.log();
    EXPECT_EQ(requestLine(received[0].head), "HEAD /p HTTP/1.1");
    EXPECT_EQ(received[0].body, "abcde");
    std::string name = c.framing.substr(0, c.framing.find(':'));
    std::string value = c.framing.substr(c.framing.find(' ') + 1);
    EXPECT_EQ(headerValue(received[0].head, name) + "\r\n", value) << received[0].head;
}

INSTANTIATE_TEST_SUITE_P(Framings, HeadWithBody,
                         testing::Values(HeadCase{"length", "Content-Length: 5\r\n", "abcde"},
                                         HeadCase{"chunked", "Transfer-Encoding: chunked\r\n",
                                                  "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"}),
                         byName);

// --- Expect: 100-continue ---

// The upstream refuses "?refuse" with 417 at once. Any other request gets
// its 100 Continue only after a pause; whether body bytes had arrived by
// then is noted.
class ContinueUpstream {
public:
    ContinueUpstream()
        : raw_([this](Conn& conn) {
              for (;;) {
                  std::string head = conn.readHead();
                  if (head.empty()) return;
                  bool refuse = requestLine(head).find("?refuse") != std::string::npos;
                  log_.add({head, {}});
                  if (refuse) {
                      if (!conn.write("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 7\r\n\r\nrefused")) return;
                      continue;
                  }
                  if (requestLine(head).find("?early") != std::string::npos) {
                      // Answers without the body, and waits for it.
                      if (!respond(conn, 200, "", "early")) return;
                      conn.readBody(head, [](std::string_view) {});
                      continue;
                  }
                  std::this_thread::sleep_for(200ms);
                  bodyBefore100_ = conn.hasInput();
                  sent100_ = true;
                  conn.write("HTTP/1.1 100 Continue\r\n\r\n");
                  std::string body;
                  conn.readBody(head, [&](std::string_view piece) { body.append(piece); });
                  if (!respond(conn, 200, "", "got " + body)) return;
              }
          }) {}
    std::uint16_t port() const { return raw_.port(); }
    std::vector<Received> requests() const { return log_.all(); }
    bool sent100() const { return sent100_; }
    bool bodyBefore100() const { return bodyBefore100_; }

private:
    Log log_;
    std::atomic<bool> sent100_{false};
    std::atomic<bool> bodyBefore100_{false};
    RawUpstream raw_;
};

// The upstream's 417 reaches the client as it was sent, after a request
// that went up once; and the next request with the expectation, on the
// same (recycled) transfer handle, still waits for the upstream's 100.
TEST(ExpectContinue, A417ReachesTheClientAndChangesNoLaterRequest) {
    ContinueUpstream upstream;
    Relay relay(localUrl(upstream.port()));
    const std::string expect = "Expect: 100-continue\r\nContent-Length: 5\r\n";
    {
        TlsClient client(relay.port());
        client.send(withToken("POST /?refuse HTTP/1.1", expect + "Connection: close\r\n"));
        std::string answer = client.readAll(10s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 417 ")) << answer << relay.log();
        EXPECT_TRUE(answer.ends_with("\r\n\r\nrefused")) << answer;
    }
    {
        TlsClient client(relay.port());
        client.send(withToken("POST /?wait HTTP/1.1", expect + "Connection: close\r\n"));
        std::string interim = client.readUntil("\r\n\r\n", 10s);
        EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim << relay.log();
        // Told to go on only once the upstream said so.
        EXPECT_TRUE(upstream.sent100()) << "100 Continue before the upstream's";
        client.take();
        client.send("hello");
        std::string answer = client.readAll(10s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer << relay.log();
        EXPECT_TRUE(answer.ends_with("\r\n\r\ngot hello")) << answer;
    }
    EXPECT_FALSE(upstream.bodyBefore100()) << "the body left before the upstream asked for it";
    std::vector<std::string> lines;
    for (const auto& r : upstream.requests()) lines.push_back(requestLine(r.head));
    EXPECT_EQ(lines, (std::vector<std::string>{"POST /p?refuse HTTP/1.1", "POST /p?wait HTTP/1.1"}));
}

// An upstream that answers in full without asking for the body: the answer
// reaches the client, which is never told to go on, and the connection the
// upstream still reads a body from is not used again.
TEST(ExpectContinue, AnAnswerBeforeTheUpstreamAskedEndsTheRequest) {
    ContinueUpstream upstream;
    Relay relay(localUrl(upstream.port()));
    TlsClient client(relay.port());
    client.send(withToken("POST /?early HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 5\r\n"));
    std::string answer = client.readAll(10s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer << relay.log();
    EXPECT_TRUE(answer.ends_with("\r\n\r\nearly")) << answer;
    EXPECT_TRUE(client.closed());
    TlsClient next(relay.port());
    next.send(withToken("POST /?wait HTTP/1.1", "Content-Length: 5\r\nConnection: close\r\n") + "hello");
    std::string second = next.readAll(10s);
    EXPECT_TRUE(second.ends_with("\r\n\r\ngot hello")) << second << relay.log();
}

// --- no answer changes later requests ---

// After one HTTP/1.0 answer on a kept-alive connection, requests still go
// out as HTTP/1.1, and a chunked upload still works.
TEST(Http10Answer, LaterRequestsStillGoOutAsHttp11) {
    Log log;
    std::atomic<bool> first{true};
    RawUpstream upstream([&](Conn& conn) {
        for (;;) {
            Received r = readRequest(conn);
            if (r.head.empty()) return;
            log.add(r);
            std::string answer =
                first.exchange(false)
                    ? "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"
                    : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
            if (!conn.write(answer)) return;
        }
    });
    Relay relay(localUrl(upstream.port()));
    auto exchange = [&](const std::string& bytes) {
        TlsClient client(relay.port());
        client.send(bytes);
        return client.readAll(10s);
    };
    EXPECT_EQ(statusOf(exchange(withToken("GET /a HTTP/1.1", "Connection: close\r\n"))), 200);
    std::string chunked =
        exchange(withToken("POST /b HTTP/1.1", "Transfer-Encoding: chunked\r\nConnection: close\r\n") +
                 "5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(statusOf(chunked), 200) << chunked << relay.log();
    EXPECT_TRUE(chunked.ends_with("\r\n\r\nhello")) << chunked;
    EXPECT_EQ(statusOf(exchange(withToken("GET /c HTTP/1.1", "Connection: close\r\n"))), 200);
    auto received = log.all();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(requestLine(received[1].head), "POST /p HTTP/1.1");
    EXPECT_EQ(headerValue(received[1].head, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(requestLine(received[2].head), "GET /p HTTP/1.1");
}

// --- a request that got no answer ---

struct ResendCase {
    std::string name;
    std::string method;
    bool resent;  // goes again on a new connection, and is answered there
};

class ResendByMethod : public testing::TestWithParam<ResendCase> {};

// Without a body too, only an idempotent request goes again when the reused
// connection it went on closes unanswered: the upstream may have acted on
// the rest, and the client must be able to tell (502, and the request sent
// once). A request that goes again is logged.
TEST_P(ResendByMethod, OnlyIdempotentMethodsGoAgain) {
    const ResendCase& c = GetParam();
    Log received;
    // The first request on a connection is answered; the next is read, then
    // the connection closes unanswered.
    RawUpstream upstream([&](Conn& conn) {
        for (bool first = true;; first = false) {
            std::string head = conn.readHead();
            if (head.empty()) return;
            received.add({requestLine(head), {}});
            if (!first) return;
            respond(conn, 200, "", "ok");
        }
    });
    Relay relay(localUrl(upstream.port()));
    TlsClient client(relay.port());
    ASSERT_TRUE(client.send(withToken("GET /?warm HTTP/1.1")));
    ASSERT_TRUE(client.readUntil("\r\n\r\nok", 10s).ends_with("\r\n\r\nok")) << relay.log();
    client.take();
    ASSERT_TRUE(client.send(withToken(c.method + " /?case HTTP/1.1", "Content-Length: 0\r\n")));
    const std::string answer = client.readUntil("\r\n\r\n", 10s);
    int sent = 0;
    for (const Received& r : received.all()) sent += r.head == c.method + " /p?case HTTP/1.1";
    if (c.resent) {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer << relay.log();
        EXPECT_EQ(sent, 2);
        const std::string log = relay.logWith("sending the request again");
        EXPECT_NE(log.find("http: sending the request again: " + c.method + ", "), std::string::npos) << log;
    } else {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer << relay.log();
        EXPECT_EQ(sent, 1);
        EXPECT_EQ(relay.log().find("sending the request again"), std::string::npos) << relay.log();
    }
    EXPECT_EQ(upstream.connections(), c.resent ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Methods, ResendByMethod,
                         testing::Values(ResendCase{"get", "GET", true}, ResendCase{"put", "PUT", true},
                                         ResendCase{"delete", "DELETE", true}, ResendCase{"options", "OPTIONS", true},
                                         ResendCase{"post", "POST", false}, ResendCase{"patch", "PATCH", false},
                                         ResendCase{"lock", "LOCK", false}),
                         byName);

}  // namespace
}  // namespace relay_test
