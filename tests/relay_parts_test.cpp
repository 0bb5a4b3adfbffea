// The relay's header rules and its transport, without the program around
// them.

#include "relay/answer_reader.hpp"
#include "relay/header_rules.hpp"
#include "transport/connection_pool.hpp"
#include "transport/connector.hpp"
#include "transport/settings.hpp"
#include "support/raw_upstream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace {

using namespace relay;
using namespace transport;
namespace http = boost::beast::http;

Fields fieldsOf(std::initializer_list<std::pair<std::string, std::string>> list) {
    Fields fields;
    for (const auto& [name, value] : list) fields.insert(name, value);
    return fields;
}

std::vector<std::string> namesOf(const Fields& fields) {
    std::vector<std::string> names;
    for (const auto& f : fields) names.emplace_back(f.name_string());
    return names;
}

TEST(ForwardHeaders, HopByHopRemovalTakesConnectionNamesAndTheFixedList) {
    Fields fields = fieldsOf({{"Connection", "keep-alive, X-A"},
                              {"connection", " x-b ,"},
                              {"X-A", "1"},
                              {"X-B", "2"},
                              {"Keep-Alive", "300"},
                              {"Proxy-Connection", "keep-alive"},
                              {"Proxy-Authenticate", "Basic"},
                              {"Proxy-Authorization", "Basic eA=="},
                              {"TE", "trailers"},
                              {"Trailer", "X-T"},
                              {"Transfer-Encoding", "chunked"},
                              {"Upgrade", "h2c"},
                              {"X-Kept", "3"},
                              {"Cookie", "a=b"}});
    removeHopByHop(fields);
    EXPECT_EQ(namesOf(fields), (std::vector<std::string>{"X-Kept", "Cookie"}));
}

TEST(ForwardHeaders, CanonicalNamesCapitaliseEachWord) {
    EXPECT_EQ(canonicalHeaderName("content-type"), "Content-Type");
    EXPECT_EQ(canonicalHeaderName("X-ASSET-TAG"), "X-Asset-Tag");
    EXPECT_EQ(canonicalHeaderName("www-authenticate"), "Www-Authenticate");
    EXPECT_EQ(canonicalHeaderName("etag"), "Etag");
    EXPECT_EQ(canonicalHeaderName("not a token"), "not a token");
}

TEST(ForwardHeaders, UpgradeIsAskedOnlyWhenConnectionNamesIt) {
    EXPECT_EQ(upgradeType(fieldsOf({{"Connection", "keep-alive, UPGRADE"}, {"Upgrade", "websocket"}})), "websocket");
    EXPECT_EQ(upgradeType(fieldsOf({{"Upgrade", "websocket"}})), "");
    EXPECT_EQ(upgradeType(fieldsOf({{"Connection", "Upgrade"}})), "");
    EXPECT_TRUE(isPrintableAscii("websocket/13 x~"));
    EXPECT_FALSE(isPrintableAscii("caf\xC3\xA9"));
    EXPECT_FALSE(isPrintableAscii("a\tb"));
    EXPECT_EQ(quoted("a\"b\\\x01"), "\"a\\\"b\\\\\\x01\"");
}

TEST(ForwardHeaders, ForwardedForJoinsEveryEarlierValue) {
    EXPECT_EQ(forwardedFor(Fields{}, "127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(forwardedFor(fieldsOf({{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}, {"x-forwarded-for", "10.0.0.3"}}),
                           "127.0.0.1"),
              "10.0.0.1, 10.0.0.2, 10.0.0.3, 127.0.0.1");
}

TEST(ForwardHeaders, FlushingFollowsTheMediaTypeAndTheLength) {
    EXPECT_TRUE(flushEachWrite(fieldsOf({{"Content-Type", "Text/Event-Stream; charset=utf-8"},
                                         {"Content-Length", "10"}})));
    EXPECT_TRUE(flushEachWrite(fieldsOf({{"Content-Type", "text/html"}})));
    EXPECT_FALSE(flushEachWrite(fieldsOf({{"Content-Type", "text/html"}, {"Content-Length", "10"}})));
}

TEST(ForwardHeaders, CopyingSplitsTheTargetAndKeepsHeaderOrder) {
    http::request_header<> in;
    in.method(http::verb::get);
    in.target("/a%2Fb/c?x=1&y=%20");
    in.insert("Host", "127.0.0.1:9");
    in.insert("X-Two", "2");
    in.insert("x-one", "1");
    OutgoingRequest out = copyRequest(in);
    EXPECT_EQ(out.method, "GET");
    EXPECT_EQ(out.scheme, "https");
    EXPECT_EQ(out.host, "127.0.0.1:9");
    EXPECT_EQ(out.hostHeader, "127.0.0.1:9");
    EXPECT_EQ(out.rawPath, "/a%2Fb/c");
    EXPECT_EQ(out.path, "/a/b/c");
    EXPECT_EQ(out.rawQuery, "x=1&y=%20");
    EXPECT_FALSE(out.forceQuery);
    EXPECT_EQ(namesOf(out.header), (std::vector<std::string>{"X-Two", "X-One"}));

    in.target("/p?");
    EXPECT_TRUE(copyRequest(in).forceQuery);
}

// A path is written as received while it still spells the decoded path; a
// malformed escape ("%zz", a lone "%") escapes nothing, so it stands for
// itself and its "%" is escaped on the way out.
TEST(ForwardHeaders, MalformedEscapesStandForThemselves) {
    struct Case {
        std::string target, path, written;
    };
    const Case cases[] = {
        {"/a%20b/%2F", "/a b//", "/a%20b/%2F"},
        {"/a%zz", "/a%zz", "/a%25zz"},
        {"/a%", "/a%", "/a%25"},
        {"/a%2", "/a%2", "/a%252"},
        {"/a%2G?q=%zz", "/a%2G", "/a%252G?q=%zz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        http::request_header<> in;
        in.method(http::verb::get);
        in.target(c.target);
        OutgoingRequest out = copyRequest(in);
        EXPECT_EQ(out.path, c.path);
        EXPECT_EQ(requestTarget(out), c.written);
    }
}

// Hands `bytes` to the reader as one read.
void receive(AnswerReader& reader, std::string_view bytes) {
    auto room = reader.room(bytes.size());
    ASSERT_EQ(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    reader.received(bytes.size());
}

// The status line is read as soon as its line ends, before the rest of the
// head: a read that ends between the CR and the LF of "HTTP/1.1 204" must
// not make it malformed.
TEST(AnswerReader, AStatusWithoutReasonIsReadWhereverTheReadEnds) {
    AnswerReader reader(false);
    reader.startAnswer();
    receive(reader, "HTTP/1.1 204\r");
    EXPECT_EQ(reader.next(), http::error::need_more);
    receive(reader, "\nDate: Mon, 27 Jul 2009 12:28:53 GMT\r\n\r\n");
    EXPECT_FALSE(reader.next());
    ASSERT_TRUE(reader.done());
    EXPECT_EQ(reader.answer().result_int(), 204u);
    EXPECT_EQ(reader.answer()[http::field::date], "Mon, 27 Jul 2009 12:28:53 GMT");
}

// Beast asserts on some splits of a last chunk (in builds that keep
// assertions): the answer is read whatever the reads.
TEST(AnswerReader, AnEmptyChunkedBodyIsReadAByteAtATime) {
    AnswerReader reader(false);
    reader.startAnswer();
    receive(reader, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_FALSE(reader.next());
    ASSERT_TRUE(reader.headDone());
    char piece[16];
    for (char c : std::string_view("0\r\n\r\n")) {
        ASSERT_FALSE(reader.done());
        reader.bodyInto(boost::asio::buffer(piece));
        receive(reader, std::string_view(&c, 1));
        const auto ec = reader.next();
        EXPECT_TRUE(!ec || ec == http::error::need_more) << ec.message();
        EXPECT_EQ(reader.bodyFilled(), 0u);
    }
    EXPECT_TRUE(reader.done());
}

TEST(TransportSettings, ProxyVariablesFollowTheConventions) {
    std::map<std::string, std::string> env;
    auto get = [&](const char* name) { return env.count(name) ? env[name] : std::string(); };
    env = {{"http_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:2"}, {"no_proxy", "a.example"}};
    ProxyEnvironment p = proxyEnvironment(get);
    EXPECT_EQ(proxyFor(p, "http"), "http://low:1");
    EXPECT_EQ(proxyFor(p, "https"), "http://up:2");

    env = {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}};
    EXPECT_EQ(proxyEnvironment(get).httpProxy, "http://up:1");
    // Under CGI, HTTP_PROXY may come from a request header.
    env["REQUEST_METHOD"] = "GET";
    EXPECT_EQ(proxyEnvironment(get).httpProxy, "http://low:1");
    env.erase("http_proxy");
    EXPECT_EQ(proxyEnvironment(get).httpProxy, "");
}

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
    Connector connector(io.get_executor(), route, TransportSettings{});
    ConnectionPool pool(connector, TransportSettings{});
    std::string failure;
    boost::asio::ip::tcp::endpoint firstEnd, secondEnd;
    bool secondReused = false;
    auto run = [&]() -> boost::asio::awaitable<void> {
        auto first = co_await pool.take();
        if (!first) {
            failure = first.error();
            co_return;
        }
        firstEnd = first->socket.socket().local_endpoint();
        // Given back later in this round, after the next take has begun.
        boost::asio::post(io, [&pool, socket = std::move(first->socket)]() mutable { pool.giveBack(std::move(socket)); });
        auto second = co_await pool.take();
        if (!second) {
            failure = second.error();
            co_return;
        }
        secondEnd = second->socket.socket().local_endpoint();
        secondReused = second->reused;
    };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    io.run_for(std::chrono::seconds(20));
    ASSERT_EQ(failure, "");
    EXPECT_EQ(secondEnd, firstEnd);
    EXPECT_TRUE(secondReused);
    EXPECT_EQ(pool.idleCount(), 0u);
}

}  // namespace
