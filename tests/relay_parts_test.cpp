// The relay's header rules, how it reads an answer, and when a request may
// go again, without the program around them.

#include "http/fields.hpp"
#include "http/text.hpp"
#include "relay/answer_reader.hpp"
#include "relay/field_rules.hpp"
#include "relay/header_rules.hpp"
#include "transport/resend.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <optional>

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
    EXPECT_EQ(httpcore::canonicalHeaderName("content-type"), "Content-Type");
    EXPECT_EQ(httpcore::canonicalHeaderName("X-ASSET-TAG"), "X-Asset-Tag");
    EXPECT_EQ(httpcore::canonicalHeaderName("www-authenticate"), "Www-Authenticate");
    EXPECT_EQ(httpcore::canonicalHeaderName("etag"), "Etag");
    EXPECT_EQ(httpcore::canonicalHeaderName("not a token"), "not a token");
}

TEST(ForwardHeaders, UpgradeIsAskedOnlyWhenConnectionNamesIt) {
    EXPECT_EQ(upgradeType(fieldsOf({{"Connection", "keep-alive, UPGRADE"}, {"Upgrade", "websocket"}})), "websocket");
    EXPECT_EQ(upgradeType(fieldsOf({{"Upgrade", "websocket"}})), "");
    EXPECT_EQ(upgradeType(fieldsOf({{"Connection", "Upgrade"}})), "");
    EXPECT_TRUE(httpcore::isPrintableAscii("websocket/13 x~"));
    EXPECT_FALSE(httpcore::isPrintableAscii("caf\xC3\xA9"));
    EXPECT_FALSE(httpcore::isPrintableAscii("a\tb"));
    EXPECT_EQ(httpcore::quoted("a\"b\\\x01"), "\"a\\\"b\\\\\\x01\"");
}

TEST(ForwardHeaders, ForwardedForJoinsEveryEarlierValue) {
    EXPECT_EQ(forwardedFor(Fields{}, "127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(forwardedFor(fieldsOf({{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}, {"x-forwarded-for", "10.0.0.3"}}),
                           "127.0.0.1"),
              "10.0.0.1, 10.0.0.2, 10.0.0.3, 127.0.0.1");
}

TEST(ForwardHeaders, FlushingFollowsTheMediaTypeAndTheLength) {
    EXPECT_TRUE(
        flushEachWrite(fieldsOf({{"Content-Type", "Text/Event-Stream; charset=utf-8"}, {"Content-Length", "10"}})));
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

// --- the fields of each part of an answer, and of a request going up ---

using FieldList = std::vector<std::pair<std::string, std::string>>;

FieldList listOf(const Fields& fields) {
    FieldList list;
    for (const auto& f : fields) list.emplace_back(f.name_string(), f.value());
    return list;
}

FieldList listOf(const std::vector<UpstreamField>& fields) {
    FieldList list;
    for (const auto& f : fields) list.emplace_back(f.name, f.value);
    return list;
}

Fields fieldsOf(const FieldList& list) {
    Fields fields;
    for (const auto& [name, value] : list) fields.insert(name, value);
    return fields;
}

struct PartCase {
    const char* name;
    FieldList in;
    FieldList out;             // as the client gets them
    std::string refused = {};  // what the refusal says; "" when the part passes
    FieldList head = {};       // for trailers: the final head they follow
};

// The one entry point every path takes its answer fields from.
void expectPart(AnswerPart part, const std::vector<PartCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Fields in = fieldsOf(c.in);
        auto got = part == AnswerPart::trailers ? answerFields(part, in, fieldsOf(c.head)) : answerFields(part, in);
        if (!c.refused.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.refused);
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(listOf(*got), c.out);
    }
}

// Fields of this hop's connection that every part drops.
const FieldList hopFields = {{"Connection", "keep-alive, X-Hop"}, {"X-Hop", "1"},
                             {"Keep-Alive", "timeout=5"},         {"Proxy-Connection", "keep-alive"},
                             {"Proxy-Authenticate", "Basic"},     {"Proxy-Authorization", "Basic eA=="}};

FieldList withHopFields(FieldList list) {
    list.insert(list.begin() + 1, hopFields.begin(), hopFields.end());
    return list;
}

// An informational answer carries no framing and nothing of the upstream's
// connection: a client reads it as it reads a final head.
// A request goes again only when the upstream certainly did nothing with
// it, or when an idempotent one met a reused connection's end; once, and
// never with a body already read from the client.
TEST(ResendRule, OnlyWhatTheUpstreamCannotHaveActedOnGoesAgain) {
    using transport::Unanswered;
    struct Row {
        std::string_view method;
        Unanswered what;
        bool bodyRead, resent, expected;
    };
    // clang-format off
    const Row rows[] = {
        {"GET",     Unanswered::cutOff,    false, false, true},
        {"HEAD",    Unanswered::cutOff,    false, false, true},
        {"OPTIONS", Unanswered::cutOff,    false, false, true},
        {"TRACE",   Unanswered::cutOff,    false, false, true},
        {"PUT",     Unanswered::cutOff,    false, false, true},
        {"DELETE",  Unanswered::cutOff,    false, false, true},
        {"POST",    Unanswered::cutOff,    false, false, false},
        {"PATCH",   Unanswered::cutOff,    false, false, false},
        {"LOCK",    Unanswered::cutOff,    false, false, false},
        {"get",     Unanswered::cutOff,    false, false, false},  // methods are case-sensitive
        {"GET",     Unanswered::cutOff,    false, true,  false},
        {"PUT",     Unanswered::cutOff,    true,  false, false},
        {"POST",    Unanswered::refused,   false, false, true},
        {"POST",    Unanswered::notSent,   false, false, true},
        {"POST",    Unanswered::notSent,   true,  false, false},
        {"POST",    Unanswered::refused,   false, true,  false},
        {"GET",     Unanswered::otherwise, false, false, false},
    };
    // clang-format on
    for (const Row& r : rows)
        EXPECT_EQ(transport::mayResend({r.method, r.what, r.bodyRead, r.resent}), r.expected)
            << r.method << " " << static_cast<int>(r.what) << " " << r.bodyRead << r.resent;
}

TEST(AnswerFields, InterimHeadsKeepNeitherConnectionNorFramingFields) {
    expectPart(AnswerPart::interim, {{"early hints",
                                      withHopFields({{"link", "</s.css>; rel=preload"}, {"X-Other", "a"}}),
                                      {{"Link", "</s.css>; rel=preload"}, {"X-Other", "a"}}},
                                     {"framing and upgrade",
                                      {{"Content-Length", "0"},
                                       {"Transfer-Encoding", "chunked"},
                                       {"Trailer", "X-T"},
                                       {"TE", "trailers"},
                                       {"Upgrade", "h2c"},
                                       {"Host", "elsewhere"}},
                                      {{"Host", "elsewhere"}}}});
}

TEST(AnswerFields, FinalHeadsKeepTheirLengthAndDropConnectionFields) {
    expectPart(AnswerPart::final,
               {{"plain",
                 withHopFields({{"content-type", "text/plain"}, {"content-length", "5"}}),
                 {{"Content-Type", "text/plain"}, {"Content-Length", "5"}}},
                {"framing and upgrade",
                 {{"Transfer-Encoding", "chunked"},
                  {"Trailer", "X-T"},
                  {"TE", "trailers"},
                  {"Upgrade", "h2c"},
                  {"www-authenticate", "Basic"}},
                 {{"Www-Authenticate", "Basic"}}},
                // What Connection names goes, whatever it is.
                {"connection names the length", {{"Connection", "content-length"}, {"Content-Length", "5"}}, {}}});
}

// A 101 keeps the protocol it switches to, even where Connection names it,
// and nothing of the old connection or its framing.
TEST(AnswerFields, SwitchingHeadsKeepTheProtocolAlone) {
    expectPart(AnswerPart::switching,
               {{"websocket",
                 {{"connection", "Upgrade, X-Hop"},
                  {"upgrade", "websocket"},
                  {"X-Hop", "1"},
                  {"Keep-Alive", "timeout=5"},
                  {"Content-Length", "0"},
                  {"Transfer-Encoding", "chunked"},
                  {"Proxy-Authenticate", "Basic"},
                  {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}},
                 {{"Upgrade", "websocket"}, {"Sec-Websocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}}}});
}

// Trailers may not frame or route the message, nor belong to the
// connection (the reply is cut); the proxy's own fields, and those the
// final head's Connection names, are dropped as they are from a head.
TEST(AnswerFields, TrailersRefuseFramingFieldsAndDropThisHopsOwn) {
    std::vector<PartCase> cases = {
        {"checksum", {{"x-checksum", "abc"}}, {{"X-Checksum", "abc"}}},
        {"proxy fields and named ones",
         {{"Proxy-Authenticate", "Basic"}, {"X-Hop", "1"}, {"X-Sum", "2"}},
         {{"X-Sum", "2"}},
         "",
         {{"Connection", "X-Hop"}}},
    };
    for (std::string_view name : {"Content-Length", "Transfer-Encoding", "Trailer", "Host", "Connection", "Keep-Alive",
                                  "Proxy-Connection", "TE", "Upgrade"}) {
        std::string lower(name);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        cases.push_back({name.data(),
                         {{"X-Sum", "1"}, {lower, "x"}},
                         {},
                         "answer trailer " + std::string(name) + " may not be a trailer"});
    }
    expectPart(AnswerPart::trailers, cases);
}

// Host, the body's length and Expect are decided once, for HTTP/1.1 and
// HTTP/2 alike; so is what of a connection's own goes up.
TEST(RequestFields, HostLengthExpectAndConnectionFieldsForEachUse) {
    struct Case {
        const char* name;
        std::string method;
        std::optional<std::uint64_t> bodyLength;
        RequestUse use;
        FieldList in;
        FieldList out;
        std::optional<std::uint64_t> contentLength;
    };
    const FieldList connection = {{"Connection", "Upgrade, X-Hop"},
                                  {"Upgrade", "echo"},
                                  {"X-Hop", "1"},
                                  {"Keep-Alive", "5"},
                                  {"Proxy-Connection", "x"},
                                  {"Transfer-Encoding", "chunked"}};
    auto with = [](FieldList a, const FieldList& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"get", "GET", 0, RequestUse::exchange, {{"Accept", "*/*"}}, {{"Accept", "*/*"}}, std::nullopt},
        {"empty post says so", "POST", 0, RequestUse::exchange, {}, {}, 0},
        {"empty put says so", "PUT", 0, RequestUse::exchange, {}, {}, 0},
        {"empty post upgrade does not", "POST", 0, RequestUse::upgrade, {}, {}, std::nullopt},
        {"length", "GET", 12, RequestUse::upgrade, {}, {}, 12},
        {"chunked: no length", "POST", std::nullopt, RequestUse::exchange, {}, {}, std::nullopt},
        {"host and length are the relay's",
         "POST",
         3,
         RequestUse::exchange,
         {{"Host", "client.example"}, {"Content-Length", "99"}},
         {},
         3},
        {"expect with an exchange",
         "PUT",
         3,
         RequestUse::exchange,
         {{"Expect", "100-continue"}},
         {{"Expect", "100-continue"}},
         3},
        {"no expect with an upgrade", "GET", 0, RequestUse::upgrade, {{"Expect", "100-continue"}}, {}, std::nullopt},
        {"te only as trailers",
         "GET",
         0,
         RequestUse::exchange,
         {{"TE", "gzip"}, {"Te", " trailers "}},
         {{"Te", "trailers"}},
         std::nullopt},
        {"connection fields: none with an exchange",
         "GET",
         0,
         RequestUse::exchange,
         with(connection, {{"X-Kept", "v"}}),
         {{"X-Kept", "v"}},
         std::nullopt},
        {"connection and upgrade with an upgrade",
         "GET",
         0,
         RequestUse::upgrade,
         with(connection, {{"X-Kept", "v"}}),
         {{"Connection", "Upgrade, X-Hop"}, {"Upgrade", "echo"}, {"X-Kept", "v"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutgoingRequest out;
        out.method = c.method;
        out.hostHeader = "upstream.example:8443";
        out.header = fieldsOf(c.in);
        const UpstreamFields up = upstreamFields(out, c.bodyLength, c.use);
        EXPECT_EQ(up.host, "upstream.example:8443");
        EXPECT_EQ(listOf(up.fields), c.out);
        EXPECT_EQ(up.contentLength, c.contentLength);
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

// Bytes left from an informational answer start the next one, and may fill
// what a read would: the status line still gets its space, and a head
// within the bound is read.
TEST(AnswerReader, AStatusWithoutReasonAfterAnInterimFitsTheBound) {
    const std::string_view second = "HTTP/1.1 204\r\nX-A: 0123456789abcdef\r\n\r\n";  // 40 with the space
    const std::string bytes = "HTTP/1.1 100 Continue\r\n\r\n" + std::string(second) + "HT";
    AnswerReader reader(false, 40);
    std::size_t at = 0;
    std::vector<unsigned> statuses;
    for (int answer = 0; answer < 2; ++answer) {
        reader.startAnswer();
        boost::system::error_code ec;
        while ((ec = reader.next()) == http::error::need_more) {
            // The first read ends a byte into the second answer; the next
            // would fill the bound.
            auto room = reader.room(at == 0 ? 26 : 64);
            ASSERT_GT(room.size(), 0u);
            const std::size_t n = std::min(room.size(), bytes.size() - at);
            std::memcpy(room.data(), bytes.data() + at, n);
            reader.received(n);
            at += n;
        }
        ASSERT_FALSE(ec) << ec.message();
        statuses.push_back(reader.answer().result_int());
    }
    EXPECT_EQ(statuses, (std::vector<unsigned>{100, 204}));
    EXPECT_EQ(reader.answer()["X-A"], "0123456789abcdef");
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

// Beast adds trailers to the head's fields, and puts one that repeats a
// head field's name among the head's: the trailers are still what came
// after the body, and the head what came before it.
TEST(AnswerReader, TrailersThatRepeatAHeadFieldsNameAreTheTrailers) {
    AnswerReader reader(false);
    reader.startAnswer();
    receive(reader,
            "HTTP/1.1 200 OK\r\nX-Sum: pending\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
            "2\r\nok\r\n0\r\nX-Sum: 1\r\nX-Late: 2\r\n\r\n");
    char piece[16];
    std::string body;
    while (!reader.done()) {
        reader.bodyInto(boost::asio::buffer(piece));
        const auto ec = reader.next();
        ASSERT_TRUE(!ec || ec == http::error::need_buffer) << ec.message();
        body.append(piece, reader.bodyFilled());
    }
    EXPECT_EQ(body, "ok");
    EXPECT_EQ(listOf(reader.answer()),
              (FieldList{{"X-Sum", "pending"}, {"Transfer-Encoding", "chunked"}, {"Trailer", "X-Sum"}}));
    EXPECT_EQ(listOf(reader.trailers()), (FieldList{{"X-Sum", "1"}, {"X-Late", "2"}}));
}

}  // namespace
