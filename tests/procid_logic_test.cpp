// The client check's decision logic over fake lookups, and the
// platform-neutral pieces under it: base names, Unicode lower-casing,
// UTF-16 conversion, the TCP owner table.

#include "procid/check.hpp"
#include "procid/lookups.hpp"
#include "procid/lowercase.hpp"
#include "procid/tcp_table.hpp"
#include "procid/utf8.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using procid::Connection;
using procid::Pid;

const Connection someConnection{{{127, 0, 0, 1}, 50123}, {{127, 0, 0, 1}, 34567}};

// Both path styles are checked on every platform.
constexpr auto posix = procid::PathStyle::posix;
constexpr auto windows = procid::PathStyle::windows;

struct DecisionCase {
    const char* what;
    std::optional<Pid> owner;
    procid::PathStyle style;
    std::string path;
    bool admitted;
};

class ProcidDecision : public testing::TestWithParam<DecisionCase> {};

TEST_P(ProcidDecision, FollowsTheNameRule) {
    const DecisionCase& c = GetParam();
    std::optional<Connection> askedFor;
    std::optional<Pid> pathAskedFor;
    const procid::Lookups fake{
        [&](const Connection& connection) {
            askedFor = connection;
            return c.owner;
        },
        [&](Pid pid) {
            pathAskedFor = pid;
            return c.path;
        },
    };
    EXPECT_EQ(procid::admitsConnection(someConnection, fake, c.style), c.admitted);
    EXPECT_EQ(askedFor, someConnection);
    // The path is read for the owner found, and only when there is one.
    EXPECT_EQ(pathAskedFor, c.owner);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcidDecision,
    testing::Values(DecisionCase{"mixed case", 4242, windows, R"(C:\Program Files\App\QuorvanTelix.exe)", true},
                    DecisionCase{"all capitals", 4242, windows, R"(C:\APP\QUORVANTELIX.EXE)", true},
                    DecisionCase{"word inside a longer name", 7, posix, "/opt/app/my-quorvantelixclient-2", true},
                    DecisionCase{"word only in a directory", 7, windows, R"(C:\QuorvanTelix\client.exe)", false},
                    DecisionCase{"word only in a Unix directory", 7, posix, "/opt/quorvantelix/client", false},
                    DecisionCase{"forward slashes on Windows", 7, windows, "C:/Apps/quorvantelix.exe", true},
                    DecisionCase{"mixed separators", 7, windows, R"(C:\apps/x\quorvantelix/run.exe)", false},
                    DecisionCase{"trailing separators dropped", 7, windows, R"(C:\apps\quorvantelix\\)", true},
                    DecisionCase{"word only in the volume", 7, windows, R"(\\quorvantelix\share\client.exe)", false},
                    DecisionCase{"a share root is no file name", 7, windows, R"(\\server\quorvantelix)", false},
                    DecisionCase{"a drive-relative name", 7, windows, "D:QuorvanTelix.exe", true},
                    // On Linux '\' is a character of a name like any other.
                    DecisionCase{"a backslash is a Linux file name", 7, posix, "/tmp/quorvantelix/\\", false},
                    DecisionCase{"a backslash separates on Windows", 7, windows, "/tmp/quorvantelix/\\", true},
                    DecisionCase{"a Linux file name with a backslash", 7, posix, "/opt/quorvantelix\\client", true},
                    DecisionCase{"the same path on Windows", 7, windows, "/opt/quorvantelix\\client", false},
                    DecisionCase{"unrelated program", 7, posix, "/usr/bin/curl", false},
                    DecisionCase{"a name that only comes close", 7, posix, "/usr/bin/quorvan-telix", false},
                    // U+0130 (capital I with dot above) lowers to a plain 'i'.
                    DecisionCase{"non-ASCII capital lowers to ASCII", 7, windows, "C:\\QUORVANTEL\u0130X.exe", true},
                    DecisionCase{"non-ASCII around the word", 7, posix,
                                 "/home/\u00e9/\u041a\u043b\u0438\u0435\u043d\u0442-QuorvanTelix-\u00c9t\u00e9", true},
                    // Fullwidth letters lower to fullwidth letters, not to ASCII.
                    DecisionCase{"fullwidth letters are other letters", 7, windows,
                                 "\uff31\uff35\uff2f\uff32\uff36\uff21\uff2e\uff34\uff25\uff2c\uff29\uff38.exe", false},
                    DecisionCase{"Greek capitals before the word", 7, posix, "/bin/\u03a3\u03a9quorvantelix", true},
                    DecisionCase{"empty path", 7, posix, "", false},
                    DecisionCase{"undetermined owner", std::nullopt, windows, "", false},
                    DecisionCase{"process zero is still a process", 0, windows, R"(C:\quorvantelix.exe)", true}),
    [](const testing::TestParamInfo<DecisionCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p != '\0'; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(ProcidDecision, AnEndpointThatIsNotIPv4IsRefusedWithoutLookups) {
    bool looked = false;
    const procid::Lookups fake{
        [&](const Connection&) -> std::optional<Pid> {
            looked = true;
            return 1;
        },
        [&](Pid) {
            looked = true;
            return std::string("quorvantelix");
        },
    };
    EXPECT_FALSE(procid::admitsConnection(std::nullopt, fake));
    EXPECT_FALSE(looked);
}

TEST(ProcidDecision, TakesBothEndpointsAsIPv4) {
    namespace ip = boost::asio::ip;
    const ip::tcp::endpoint server(ip::make_address("127.0.0.1"), 34567);
    const auto plain = procid::connectionOf({ip::make_address("127.0.0.5"), 50123}, server);
    EXPECT_EQ(plain, (Connection{{{127, 0, 0, 5}, 50123}, {{127, 0, 0, 1}, 34567}}));
    const auto mapped = procid::connectionOf({ip::make_address("::ffff:127.0.0.5"), 50123},
                                             {ip::make_address("::ffff:127.0.0.1"), 34567});
    EXPECT_EQ(mapped, plain);
    EXPECT_EQ(procid::connectionOf({ip::make_address("::1"), 50123}, server), std::nullopt);
    EXPECT_EQ(procid::connectionOf({ip::make_address("127.0.0.5"), 50123}, {ip::make_address("::1"), 1}), std::nullopt);
}

TEST(ProcidBaseName, KeepsTheLastElement) {
    struct Case {
        procid::PathStyle style;
        std::string path;
        std::string base;
    };
    const Case cases[] = {
        {windows, "", "."},
        {windows, "/", "."},
        {windows, "\\\\", "."},
        {windows, "C:\\", "."},
        {windows, "C:", "."},
        {windows, "C:\\a\\b.exe", "b.exe"},
        {windows, "C:b.exe", "b.exe"},
        {windows, "\\\\server\\share", "."},
        {windows, "\\\\server\\share\\dir\\b.exe", "b.exe"},
        {windows, "//server/share/b.exe", "b.exe"},
        {windows, "\\\\?\\C:\\dir\\b.exe", "b.exe"},
        {windows, "/usr/bin/b (deleted)", "b (deleted)"},
        {windows, "b.exe", "b.exe"},
        {windows, "dir/", "dir"},
        {windows, "/tmp/quorvantelix/\\", "quorvantelix"},
        // Only '/' separates, and a path has no volume name.
        {posix, "", "."},
        {posix, "/", "."},
        {posix, "//", "."},
        {posix, "\\\\", "\\\\"},
        {posix, "C:", "C:"},
        {posix, "C:\\a\\b.exe", "C:\\a\\b.exe"},
        {posix, "//server/share/b.exe", "b.exe"},
        {posix, "/usr/bin/b (deleted)", "b (deleted)"},
        {posix, "dir/", "dir"},
        {posix, "/tmp/quorvantelix/\\", "\\"},
        {posix, "/tmp/a\\b//", "a\\b"},
    };
    for (const auto& c : cases) EXPECT_EQ(procid::imageBaseName(c.path, c.style), c.base) << c.path;
}

TEST(ProcidLowerCase, MapsCodePointsBeyondAscii) {
    const std::pair<char32_t, char32_t> cases[] = {
        {U'A', U'a'},       {U'z', U'z'},         {U'0', U'0'}, {0x00C0, 0x00E0},  // À
        {0x00DE, 0x00FE},                                                          // Þ
        {0x00D7, 0x00D7},                                                          // × has no lower case
        {0x0100, 0x0101},   {0x0101, 0x0101},                                      // alternating Latin Extended-A
        {0x0130, 0x0069},                                                          // İ → i
        {0x0178, 0x00FF},                                                          // Ÿ → ÿ
        {0x0391, 0x03B1},   {0x03A3, 0x03C3},                                      // Greek
        {0x0410, 0x0430},   {0x0401, 0x0451},                                      // Cyrillic
        {0x10A0, 0x2D00},                                                          // Georgian
        {0x1E9E, 0x00DF},                                                          // capital sharp s
        {0x2126, 0x03C9},                                                          // Ohm sign → omega
        {0x212A, 0x006B},                                                          // Kelvin sign → k
        {0x2160, 0x2170},                                                          // Roman numeral one
        {0xFF21, 0xFF41},                                                          // fullwidth A
        {0x10400, 0x10428},                                                        // Deseret
        {0x1E900, 0x1E922},                                                        // Adlam
        {0x1E922, 0x1E922}, {0x10FFFF, 0x10FFFF},
    };
    for (const auto& [upper, lower] : cases)
        EXPECT_EQ(procid::toLowerCodePoint(upper), lower) << std::hex << std::uint32_t(upper);
}

TEST(ProcidLowerCase, LowersUtf8TextAndReplacesBrokenBytes) {
    EXPECT_EQ(procid::lowerUtf8("QuorvanTelix-\u00c9T\u00c9-\u0130"), "quorvantelix-\u00e9t\u00e9-i");
    EXPECT_EQ(procid::lowerUtf8("A\xff"
                                "B"),
              "a\ufffd"
              "b");
    EXPECT_EQ(procid::lowerUtf8("\xc0\xaf"), "\ufffd\ufffd");              // overlong
    EXPECT_EQ(procid::lowerUtf8("\xed\xa0\x80"), "\ufffd\ufffd\ufffd");    // encoded surrogate
    EXPECT_EQ(procid::lowerUtf8("\xe2\x84"), "\ufffd\ufffd");              // cut short
    EXPECT_EQ(procid::lowerUtf8("\xf0\x90\x90\x80"), "\xf0\x90\x90\xa8");  // 4-byte form
}

TEST(ProcidUtf16, ConvertsAndStopsAtNul) {
    const char16_t text[] = u"C:\\\u00c9t\u00e9\\\U0001F600.exe";
    EXPECT_EQ(procid::utf16ToUtf8(std::u16string_view(text)), "C:\\\u00c9t\u00e9\\\U0001F600.exe");
    const char16_t withNul[] = {u'a', u'b', 0, u'c'};
    EXPECT_EQ(procid::utf16ToUtf8(withNul), "ab");
}

TEST(ProcidUtf16, UnpairedSurrogatesBecomeReplacementCharacters) {
    const char16_t loneHigh[] = {u'a', 0xD83D, u'b'};
    const char16_t loneLow[] = {0xDE00, u'x'};
    const char16_t highAtEnd[] = {u'x', 0xD83D};
    const char16_t twoHighs[] = {0xD83D, 0xD83D, 0xDE00};
    EXPECT_EQ(procid::utf16ToUtf8(loneHigh),
              "a\ufffd"
              "b");
    EXPECT_EQ(procid::utf16ToUtf8(loneLow),
              "\ufffd"
              "x");
    EXPECT_EQ(procid::utf16ToUtf8(highAtEnd), "x\ufffd");
    EXPECT_EQ(procid::utf16ToUtf8(twoHighs), "\ufffd\U0001F600");
}

// --- TCP owner table --------------------------------------------------------

struct Row {
    procid::Endpoint4 local;
    procid::Endpoint4 remote;
    Pid pid;
    std::uint32_t state = 5;  // established
};

void putLittleEndian32(std::vector<std::byte>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(std::byte(value >> (8 * i)));
}

// Writes an endpoint as the table does: the address in network order, then
// a 32-bit port field whose first two bytes are the port in network order.
void putEndpoint(std::vector<std::byte>& out, const procid::Endpoint4& endpoint) {
    for (auto b : endpoint.address) out.push_back(std::byte(b));
    out.push_back(std::byte(endpoint.port >> 8));
    out.push_back(std::byte(endpoint.port & 0xFF));
    out.push_back(std::byte(0xAB));  // the field's upper half is not part of the port
    out.push_back(std::byte(0xCD));
}

std::vector<std::byte> table(const std::vector<Row>& rows, std::optional<std::uint32_t> count = {}) {
    std::vector<std::byte> out;
    putLittleEndian32(out, count.value_or(static_cast<std::uint32_t>(rows.size())));
    for (const Row& row : rows) {
        putLittleEndian32(out, row.state);
        putEndpoint(out, row.local);
        putEndpoint(out, row.remote);
        putLittleEndian32(out, row.pid);
    }
    return out;
}

const procid::Endpoint4 client{{127, 0, 0, 1}, 50123};
const procid::Endpoint4 server{{127, 0, 0, 1}, 34567};
const Connection connection{client, server};

// Rows that share something with the connection but are not it.
std::vector<Row> lookalikes() {
    return {
        {server, client, 10},                                  // the server's own side
        {{{0, 0, 0, 0}, client.port}, {{0, 0, 0, 0}, 0}, 11},  // a listener on the client's port
        {{{127, 0, 0, 2}, client.port}, server, 12},           // same port, other local address
        {client, {{127, 0, 0, 1}, 80}, 13},                    // other remote port
        {client, {{127, 0, 0, 9}, server.port}, 14},           // other remote address
        {{{127, 0, 0, 1}, 50124}, server, 15},                 // neighbouring port
        {{{127, 0, 0, 1}, 0xCBC3}, server, 16},                // port bytes swapped (50123 is 0xC3CB)
    };
}

TEST(ProcidTcpTable, FindsOnlyTheRowThatIsTheConnection) {
    std::vector<Row> rows = lookalikes();
    EXPECT_EQ(procid::findTableOwner(table(rows), connection), std::nullopt);
    rows.push_back({client, server, 4242});
    EXPECT_EQ(procid::findTableOwner(table(rows), connection), Pid{4242});
}

TEST(ProcidTcpTable, FindsTheRowLastAmongMany) {
    std::vector<Row> rows;
    for (std::uint16_t port = 1000; port < 3000; ++port) rows.push_back({{{127, 0, 0, 1}, port}, server, port});
    rows.push_back({client, server, 0xFEDCBA98});
    EXPECT_EQ(procid::findTableOwner(table(rows), connection), Pid{0xFEDCBA98});
}

TEST(ProcidTcpTable, FirstMatchingRowWins) {
    const auto bytes = table({{client, server, 21}, {client, server, 22}, {client, server, 23}});
    EXPECT_EQ(procid::findTableOwner(bytes, connection), Pid{21});
}

TEST(ProcidTcpTable, ShortOrOverclaimingTablesAreUndetermined) {
    const auto full = table({{server, client, 1}, {client, server, 2}});
    EXPECT_EQ(procid::findTableOwner(full, connection), Pid{2});
    // Any cut that loses part of the claimed rows is refused, not read past.
    for (std::size_t length = 0; length < full.size(); ++length)
        EXPECT_EQ(procid::findTableOwner(std::span(full).first(length), connection), std::nullopt) << length;
    EXPECT_EQ(procid::findTableOwner(table({{client, server, 2}}, 2), connection), std::nullopt);
    EXPECT_EQ(procid::findTableOwner(table({{client, server, 2}}, 0xFFFFFFFF), connection), std::nullopt);
    // Bytes past the rows the count claims are not rows.
    auto padded = table({{server, client, 1}}, 1);
    const auto extra = table({{client, server, 2}});
    padded.insert(padded.end(), extra.begin() + 4, extra.end());
    EXPECT_EQ(procid::findTableOwner(padded, connection), std::nullopt);
    EXPECT_EQ(procid::findTableOwner(table({}), connection), std::nullopt);
}

// A fake table function: the table holds `rows` rows plus `growth` more
// with each call (it grows between calls), and is written when the buffer
// is big enough.
struct FakeTableSource {
    std::uint32_t rows;
    std::uint32_t growth = 0;
    bool failFetch = false;
    std::size_t calls = 0;
    std::uint32_t lastBuffer = 0;

    procid::FetchResult operator()(std::byte* buffer, std::uint32_t& size) {
        const std::uint32_t needed = 4 + 24 * (rows + growth * static_cast<std::uint32_t>(calls++));
        if (buffer) lastBuffer = size;
        if (buffer == nullptr || size < needed) {
            size = needed;
            return buffer == nullptr || !failFetch ? procid::FetchResult::tooSmall : procid::FetchResult::failed;
        }
        if (failFetch) return procid::FetchResult::failed;
        std::fill(buffer, buffer + size, std::byte{0x5A});
        return procid::FetchResult::written;
    }
};

TEST(ProcidTcpTableFetch, AGrowingTableIsReadWithRoomToSpare) {
    FakeTableSource steady{100};
    EXPECT_TRUE(procid::readTable(std::ref(steady)));
    EXPECT_EQ(steady.calls, 2u);  // the size query and one fetch

    // Fifty more rows at every call (measured under Wine on a busy machine):
    // a buffer of exactly the size reported is always too small by then.
    FakeTableSource busy{1000, 50};
    EXPECT_TRUE(procid::readTable(std::ref(busy)));
    EXPECT_EQ(busy.calls, 2u);
    EXPECT_GE(busy.lastBuffer, 4u + 24 * 1050);

    // Growth beyond the room is met by fetching again.
    FakeTableSource surge{100, 2000};
    EXPECT_TRUE(procid::readTable(std::ref(surge)));
    EXPECT_GT(surge.calls, 2u);
}

TEST(ProcidTcpTableFetch, GivesUpOnAnEmptySizeAFailureOrTheTimeLimit) {
    procid::TableFetch empty = [](std::byte*, std::uint32_t& size) {
        size = 0;
        return procid::FetchResult::tooSmall;
    };
    EXPECT_EQ(procid::readTable(empty), std::nullopt);

    FakeTableSource failing{100, 0, true};
    EXPECT_EQ(procid::readTable(std::ref(failing)), std::nullopt);

    // A table that never fits is given up when the time runs out, however
    // many fetches that takes.
    // Ordering, not duration (a busy machine stretches that): no fetch may
    // follow one that ended after the time ran out. The time starts no
    // later than the first call, which only asks for the size.
    using Clock = std::chrono::steady_clock;
    Clock::time_point firstCall;
    std::vector<Clock::time_point> fetchEnds;
    procid::TableFetch never = [&](std::byte* buffer, std::uint32_t& size) {
        if (buffer) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            fetchEnds.push_back(Clock::now());
        } else {
            firstCall = Clock::now();
        }
        size = 4 + 24 * 1000;
        return procid::FetchResult::tooSmall;
    };
    const auto limit = std::chrono::milliseconds(100);
    EXPECT_EQ(procid::readTable(never, limit), std::nullopt);
    ASSERT_FALSE(fetchEnds.empty());
    EXPECT_GE(fetchEnds.back() - firstCall, limit);
    EXPECT_LE(std::count_if(fetchEnds.begin(), fetchEnds.end(), [&](auto end) { return end >= firstCall + limit; }), 1);
    EXPECT_GT(fetchEnds.size(), 4u);
}

}  // namespace
