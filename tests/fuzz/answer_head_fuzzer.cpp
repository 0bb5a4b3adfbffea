// An upstream answer's header blocks as curl hands them over, line by line,
// and the reply head the relay writes from them: whatever the upstream
// sent, a block is refused or read so that the client reads the written
// head exactly as the relay did.
//
// Input: the first byte says whether curl wrote the status lines itself
// (HTTP/2) and, for a block whose first line has no three digits after its
// first space, the status curl read (100 + byte % 500); the rest is split
// into lines after each line feed, as curl splits them.

#include "transport/answer_head.hpp"
#include "relay/header_rules.hpp"
#include "server/wire.hpp"
#include "written_head.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

namespace http = boost::beast::http;

using fuzz::fail;
using fuzz::listOf;

// The head as the relay writes it from `head`, read back as written.
void checkWrittenHead(const transport::UpstreamHead& head) {
    server::ResponseHead reply;
    reply.result(head.status);
    for (const auto& field : head.fields) reply.insert(relay::canonicalHeaderName(field.name_string()), field.value());
    fuzz::checkWrittenHead(reply);
}

// Curl takes the three digits after the status line's first space.
unsigned statusAsCurlReadsIt(std::string_view line, unsigned fallback) {
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return fallback;
    unsigned status = 0;
    for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return fallback;
        status = status * 10 + static_cast<unsigned>(c - '0');
    }
    return status >= 100 ? status : fallback;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned fallbackStatus = 100 + data[0] % 500;
    const bool curlWroteStatusLine = data[0] >= 250;
    unsigned curlStatus = fallbackStatus;
    bool blockStarts = true;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    transport::AnswerHeadReader reader;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        if (blockStarts && !reader.inTrailers()) curlStatus = statusAsCurlReadsIt(line, fallbackStatus);
        blockStarts = line == "\n" || line == "\r\n";
        auto step = reader.feed(line, curlStatus, curlWroteStatusLine);
        if (!step) return 0;  // the answer fails: 502
        if (*step == transport::AnswerHeadReader::Step::more) continue;
        transport::UpstreamHead head = reader.take();
        if (head.status != curlStatus) fail("status other than curl's");
        checkWrittenHead(head);
    }
    if (reader.inTrailers()) {
        auto trailers = reader.takeTrailers();
        if (trailers) checkWrittenHead(transport::UpstreamHead{200, *trailers});
    }
    return 0;
}
