// The pure pieces of start-up and the gate: the log line, the target URL,
// the token check and the request rewritten toward the target.

#include "front/gate.hpp"
#include "front/rewrite.hpp"
#include "front/target_url.hpp"
#include "log/log.hpp"
#include "relay/outgoing.hpp"
#include "server/exchange.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace http = boost::beast::http;

TEST(FrontLog, LineFormat) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    EXPECT_EQ(logging::formatLogLine(t, "hello"), "2026/01/05 07:08:09 hello\n");
    EXPECT_EQ(logging::formatLogLine(t, "ends\n"), "2026/01/05 07:08:09 ends\n");
    EXPECT_EQ(logging::formatLogLine(t, ""), "2026/01/05 07:08:09 \n");
}

struct UrlCase {
    const char* text;
    const char* scheme;
    const char* user;      // nullptr: absent
    const char* password;  // nullptr: absent
    const char* host;
    const char* path;
    const char* query;
};

TEST(FrontTargetUrl, AcceptedTexts) {
    const UrlCase cases[] = {
        {"https://u:p@api.example:8443/v1/x?a=1#f", "https", "u", "p", "api.example:8443", "/v1/x", "a=1"},
        {"http://user:pa%40ss%3Aw@h/p%20q", "http", "user", "pa@ss:w", "h", "/p q", ""},
        {"http://onlyuser@h", "http", "onlyuser", nullptr, "h", "", ""},
        {"http://:@h/", "http", "", "", "h", "/", ""},
        {"http://[::1]:8080/a", "http", nullptr, nullptr, "[::1]:8080", "/a", ""},
        {"http://h:99999", "http", nullptr, nullptr, "h:99999", "", ""},
        {"word", "", nullptr, nullptr, "", "word", ""},
        {"", "", nullptr, nullptr, "", "", ""},
        {"ftp://h/file", "ftp", nullptr, nullptr, "h", "/file", ""},
        {"/relative?x", "", nullptr, nullptr, "", "/relative", "x"},
        {"mailto:a@b", "mailto", nullptr, nullptr, "", "a@b", ""},
        {"//h/p", "", nullptr, nullptr, "h", "/p", ""},
        {"http:///p", "http", nullptr, nullptr, "", "/p", ""},
        {"http://u@/p", "http", "u", nullptr, "", "/p", ""},
        // An empty port is allowed; the host keeps it as written.
        {"http://h:/p", "http", nullptr, nullptr, "h:", "/p", ""},
        // Only the first colon ends the user name.
        {"http://u:p:q@h/", "http", "u", "p:q", "h", "/", ""},
        {"http://192.0.2.7:81/a", "http", nullptr, nullptr, "192.0.2.7:81", "/a", ""},
        {"http://[v7.fe:1]/", "http", nullptr, nullptr, "[v7.fe:1]", "/", ""},
        // Names that begin like an IPv4 address are names.
        {"http://u@10.0.0.1.nip.io:81/p?q", "http", "u", nullptr, "10.0.0.1.nip.io:81", "/p", "q"},
        {"http://1.2.3.4.5", "http", nullptr, nullptr, "1.2.3.4.5", "", ""},
        {"http://1.2.3.4x:/a%20b", "http", nullptr, nullptr, "1.2.3.4x:", "/a b", ""},
        // Schemes are case-insensitive and kept in lower case.
        {"HTTPS://Up.Example/", "https", nullptr, nullptr, "Up.Example", "/", ""},
        {"hTtP://h", "http", nullptr, nullptr, "h", "", ""},
        // Escaped UTF-8 of an international name is decoded.
        {"http://%C3%A9.example/", "http", nullptr, nullptr, "\u00e9.example", "/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = front::parseTargetUrl(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->user.has_value(), c.user != nullptr);
        if (c.user) {
            EXPECT_EQ(*url->user, c.user);
        }
        EXPECT_EQ(url->password.has_value(), c.password != nullptr);
        if (c.password) {
            EXPECT_EQ(*url->password, c.password);
        }
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->rawQuery, c.query);
    }
}

TEST(FrontTargetUrl, FailuresNameTheFaultWithoutTheText) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:s3cr%zzet@h/", "invalid percent-escape"},
        {"http://user:s3cret@h:8x0/", "invalid port"},
        {"http://us er:s3cret@h/", "invalid URI syntax"},
        // After an authority the path is empty or begins with "/"; whatever
        // else follows the host or port is a fault of theirs.
        {"http://user:s3cret@Tail@host/v1", "invalid authority"},
        {"http://s3cret@h:80:90/", "invalid port"},
        {"http://s3cret@h:80@x/", "invalid port"},
        {"//s3cret@h:8x/", "invalid port"},
        {"http://s3cret@[::1]x/", "invalid authority"},
        {"http://s3cret@[::1]:8x", "invalid port"},
        {"http://s3cret@1.2.3.4x:8y/", "invalid port"},
        {"http://s3cret@1.2.3.4:8y/", "invalid port"},
        // An escaped ASCII character is no part of a host name.
        {"http://s3cret@ex%41mple.com/", "invalid host: escaped ASCII character"},
        {"http://s3cret@h%20x/", "invalid host: escaped ASCII character"},
        {"http://s3cret@10.0.0.1.ex%41mple/", "invalid host: escaped ASCII character"},
    };
    for (const auto& [text, fault] : cases) {
        SCOPED_TRACE(text);
        auto url = front::parseTargetUrl(text);
        EXPECT_FALSE(url.has_value());
        if (url) continue;
        EXPECT_EQ(url.error(), fault);
        EXPECT_EQ(url.error().find("s3cr"), std::string::npos);
    }
}

// Host and Authorization must each fit in one header field.
TEST(FrontTargetUrl, PartsTooLongForAHeaderFieldFail) {
    EXPECT_EQ(front::parseTargetUrl("http://u:" + std::string(60000, 's') + "@h/").error(),
              "user information too long");
    EXPECT_EQ(front::parseTargetUrl("http://" + std::string(70000, 'h') + "/").error(), "host too long");
    EXPECT_TRUE(front::parseTargetUrl("http://u:" + std::string(40000, 's') + "@h/").has_value());
}

TEST(FrontGate, TokenCases) {
    struct Case {
        const char* name;
        std::vector<const char*> presented;  // X-Asset-Tag values in order
        const char* token;
        bool admitted;
    };
    const Case cases[] = {
        {"right", {"tok-123"}, "tok-123", true},
        {"missing", {}, "tok-123", false},
        {"wrong", {"tok-124"}, "tok-123", false},
        {"prefix", {"tok-12"}, "tok-123", false},
        {"longer", {"tok-1234"}, "tok-123", false},
        {"letter case", {"TOK-123"}, "tok-123", false},
        {"first wrong, second right", {"nope", "tok-123"}, "tok-123", false},
        {"first right, second wrong", {"tok-123", "nope"}, "tok-123", true},
        {"empty token, missing header", {}, "", true},
        {"empty token, empty header", {""}, "", true},
        {"empty token, some header", {"x"}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server::RequestHead head;
        for (const char* value : c.presented) head.insert("x-asset-tag", value);
        EXPECT_EQ(front::tokenMatches(head, front::digestOf(c.token)), c.admitted);
    }
}

TEST(FrontRewrite, RequestTargetHostAndCredentials) {
    struct Case {
        const char* target;
        const char* incomingPath;
        const char* incomingRawPath;
        const char* query;
        const char* requestTarget;
        const char* host;
        const char* authorization;
    };
    const Case cases[] = {
        {"http://up.example/api/v2", "/some/other", "", "a=1&b=%20", "/api/v2?a=1&b=%20", "up.example", "Basic Og=="},
        {"https://u:p%40ss@up.example:8443/x", "/", "", "", "/x", "up.example:8443", "Basic dTpwQHNz"},
        {"http://h", "/deep/path", "", "q", "/?q", "h", "Basic Og=="},
        {"http://h/a%2Fb", "/x", "", "", "/a/b", "h", "Basic Og=="},
        {"http://h/a%20b", "/x", "", "", "/a%20b", "h", "Basic Og=="},
        {"http://h/a%20b", "/a b", "/a%20b", "", "/a%20b", "h", "Basic Og=="},
        {"http://h/a'b", "/x", "/a%27b", "", "/a%27b", "h", "Basic Og=="},
        {"http://user@h/", "/", "", "", "/", "h", "Basic dXNlcjo="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto target = front::parseTargetUrl(c.target);
        ASSERT_TRUE(target.has_value());
        relay::OutgoingRequest request;
        request.scheme = "https";
        request.host = "127.0.0.1:34567";
        request.hostHeader = "127.0.0.1:34567";
        request.path = c.incomingPath;
        request.rawPath = c.incomingRawPath;
        request.rawQuery = c.query;
        request.header.insert(http::field::authorization, "Basic Y2xpZW50OnNlY3JldA==");
        request.header.insert(http::field::authorization, "Bearer second");
        request.header.insert(http::field::origin, "https://app.example");
        request.header.insert(http::field::origin, "null");
        request.header.insert("X-Asset-Tag", "tok");
        request.header.insert(http::field::cookie, "c=1");
        front::rewriteRequest(*target, request);
        EXPECT_EQ(relay::requestTarget(request), c.requestTarget);
        EXPECT_EQ(request.hostHeader, c.host);
        EXPECT_EQ(request.host, c.host);
        EXPECT_EQ(request.scheme, target->scheme);
        EXPECT_EQ(request.header.count(http::field::authorization), 1u);
        EXPECT_EQ(request.header[http::field::authorization], c.authorization);
        EXPECT_EQ(request.header.count(http::field::origin), 0u);
        EXPECT_EQ(request.header["X-Asset-Tag"], "tok");
        EXPECT_EQ(request.header[http::field::cookie], "c=1");
    }
}

TEST(FrontRewrite, EmptyQueryMarkIsKept) {
    relay::OutgoingRequest request;
    request.path = "/p";
    request.forceQuery = true;
    EXPECT_EQ(relay::requestTarget(request), "/p?");
}

}  // namespace
