// What the relay makes of answers at the edges of HTTP/1.1: the fields of
// the upstream's connection, which reach the client in no part of an
// answer.
//
// Requests are written byte for byte from this process, which the process
// check admits because this test binary's file name carries the word.

#include "support/raw_upstream.hpp"
#include "support/relay.hpp"
#include "support/table_rows.hpp"
#include "support/tls_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relay_test {
namespace {

using relay_test::PrintTo;

const std::string token = std::string("X-Asset-Tag: ") + Relay::kToken + "\r\n";

const std::string close = "Connection: close\r\n";

// --- the upstream connection's own fields, in every part of an answer ---

struct PartCase {
    std::string name;
    std::string fields;  // the request's, after the token
    std::string answer;  // what the upstream sends, then closes
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

class AnswerParts : public testing::TestWithParam<PartCase> {};

// What belongs to the upstream's connection, or frames nothing in that
// part, never reaches the client: in a final head, and as much in an
// informational head, in a 101 or in trailers.
TEST_P(AnswerParts, CarryNoFieldOfTheUpstreamsConnection) {
    const PartCase& c = GetParam();
    RawUpstream upstream([c](Conn& conn) {
        conn.readHead();
        conn.write(c.answer);
    });
    Relay relay(localUrl(upstream.port()));
    TlsClient client(relay.port());
    client.send("GET / HTTP/1.1\r\nHost: x\r\n" + token + c.fields + "\r\n");
    const std::string answer = client.readAll(5s);
    for (const auto& text : c.present)
        EXPECT_NE(answer.find(text), std::string::npos) << text << "\n" << answer << relay.log();
    for (const auto& text : c.absent) EXPECT_EQ(answer.find(text), std::string::npos) << text << "\n" << answer;
    EXPECT_EQ(relay.log().find("panic"), std::string::npos) << relay.log();
}

const std::string hopFields = "Connection: X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\nProxy-Authenticate: Basic\r\n";
const std::vector<std::string> hopNames = {"X-Hop", "Keep-Alive", "Proxy-Authenticate"};

std::vector<std::string> plus(std::vector<std::string> list, const std::string& more) {
    list.push_back(more);
    return list;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerParts,
    testing::Values(PartCase{"interim",
                             close,
                             "HTTP/1.1 103 Hints\r\nLink: </a>\r\n" + hopFields +
                                 "Content-Length: 0\r\n\r\n"
                                 "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                             {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\n"},
                             hopNames},
                    PartCase{"final",
                             close,
                             "HTTP/1.1 200 OK\r\n" + hopFields + "Content-Length: 2\r\n\r\nok",
                             {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n"},
                             hopNames},
                    PartCase{"trailers",
                             "Te: trailers\r\n" + close,
                             "HTTP/1.1 200 OK\r\n" + hopFields +
                                 "Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                                 "2\r\nok\r\n0\r\nX-Sum: 1\r\nX-Hop: 2\r\nProxy-Authenticate: Basic\r\n\r\n",
                             {"2\r\nok\r\n0\r\nX-Sum: 1\r\n\r\n"},
                             hopNames},
                    PartCase{"upgrade",
                             "Connection: Upgrade\r\nUpgrade: echo\r\n",
                             "HTTP/1.1 103 Hints\r\nLink: </a>\r\n" + hopFields +
                                 "\r\n"
                                 "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n" +
                                 hopFields + "Content-Length: 0\r\n\r\n",
                             {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n",
                              "\r\nConnection: Upgrade\r\n", "\r\nUpgrade: echo\r\n"},
                             plus(hopNames, "Content-Length")}),
    byName);

}  // namespace
}  // namespace relay_test
