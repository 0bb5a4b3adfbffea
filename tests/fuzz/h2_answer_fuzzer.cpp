// The bytes an HTTP/2 upstream sends, read by the relay's nghttp2 client
// session with two streams open (a GET, and a POST whose body is still
// going up), in reads split where the input says. Whatever the upstream
// sent:
// - nothing crashes, leaks or hangs, and no callback lets an exception out;
// - each stream's heads come in order: informational ones (100 to 199),
//   then at most one final one (a status below 100 is one to nghttp2, and
//   the relay refuses it); body bytes only after the final head;
// - every head (and the trailers) fits the bound, no value is longer than
//   a field holds;
// - a stream is either ended or failed, never both;
// - the reply head the relay would write for a final head reads back as
//   written.
//
// Input: byte 0: the reads' size, 1 + 61 times its value; byte 1: the head
// bound (0: the relay's, else 64 bytes per unit); byte 2 bit 0: the client
// takes body bytes after each read (else never); then the upstream's bytes.

#include "relay/reply.hpp"
#include "transport/h2_session.hpp"
#include "written_head.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace {

using fuzz::fail;

struct Seen {
    bool finalHead = false;
    bool trailers = false;
};

// What is new on `stream` since the last look (its heads are taken as they
// are checked), so that a read costs what it brought (a read may be a
// single byte).
void check(transport::H2Stream& stream, bool headRequest, std::size_t bound, Seen& seen) {
    bool& finalSeen = seen.finalHead;
    while (stream.hasHead()) {
        const transport::H2Head head = stream.takeHead();
        if (finalSeen) fail("a head after the final one");
        if (head.status > 999) fail("status out of range", std::to_string(head.status));
        // Three digits below 100 ("099") pass nghttp2 as a final head, and
        // a body may follow; the relay answers 502.
        if (head.status / 100 != 1) finalSeen = true;
        if (head.status < 100) continue;
        std::size_t bytes = 4 + 7;  // :status
        for (const auto& field : head.fields) {
            bytes += field.name_string().size() + field.value().size() + 4;
            if (field.value().size() > 65533) fail("value longer than a field holds");
        }
        if (bytes > bound + 64) fail("head over the bound", std::to_string(bytes));
        if (head.status >= 200) {
            bool flushEach = false;
            auto reply = relay::replyHead(head.status, head.fields, headRequest, flushEach);
            if (reply) fuzz::checkWrittenHead(*reply);
        }
    }
    if (stream.hasData() && !finalSeen) fail("body bytes before the final head");
    if (stream.ended() && !stream.failure().empty()) fail("ended and failed", stream.failure());
    if (!stream.ended() || seen.trailers) return;
    seen.trailers = true;
    std::size_t trailerBytes = 0;
    for (const auto& field : stream.trailers()) trailerBytes += field.name_string().size() + field.value().size() + 4;
    if (trailerBytes > bound) fail("trailers over the bound");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t readSize = 1 + 61 * std::size_t(data[0]);
    transport::H2Session::Limits limits;
    if (data[1] != 0) limits.maxHeadBytes = 64 * std::size_t(data[1]);
    const bool takes = data[2] & 1;
    data += 3;
    size -= 3;

    boost::asio::io_context io;
    auto session = transport::H2Session::make(transport::UpstreamStream(io.get_executor()), limits, nullptr);
    const std::vector<transport::H2Field> get{
        {":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}};
    const std::vector<transport::H2Field> post{
        {":method", "POST"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}, {"content-length", "6"}};
    auto first = session->open(get, false);
    auto second = session->open(post, true);
    if (!first || !second) fail("streams not opened");
    std::shared_ptr<transport::H2Stream> streams[] = {*first, *second};
    streams[1]->sendBody("abc");
    session->takeOutput(1 << 20);

    Seen seen[2];
    std::string taken;  // body bytes the client took
    bool bodyEnded = false;
    for (std::size_t at = 0; at < size;) {
        const std::size_t n = std::min(readSize, size - at);
        const bool alive = session->received(data + at, n);
        at += n;
        for (int i = 0; i < 2; ++i) {
            check(*streams[i], false, limits.maxHeadBytes, seen[i]);
            if (takes && streams[i]->hasData()) {
                streams[i]->takeData(taken);
                streams[i]->consumed(taken.size());
            }
        }
        if (!bodyEnded && !streams[1]->bodyPending()) {
            bodyEnded = true;
            streams[1]->sendBody("def");
            streams[1]->endBody();
        }
        session->takeOutput(1 << 20);
        if (!alive) break;
    }
    for (auto& stream : streams) stream->cancel();
    session->takeOutput(1 << 20);
    session->close("done");
    return 0;
}
