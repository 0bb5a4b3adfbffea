// The bytes an upstream sends on a plain connection, read as the relay's
// own HTTP/1.1 reads them (informational answers, the final one, its body
// and trailers), twice: in reads as large as the relay makes them, and in
// reads split where the input says. Whatever the upstream sent:
// - both readings give the same answers, body bytes and trailers, or both
//   refuse the answer;
// - every head read (and the trailers) fits the bound;
// - the body is what the framing says, byte for byte;
// - no field that cannot be a trailer comes out as one;
// - the heads the relay would write read back as the relay read them.
//
// Input: byte 0 bit 0: the request was HEAD; byte 1: the head bound (0:
// the relay's, else 16 bytes per unit); byte 2: the split reads' sizes, in
// turn 1 + its low four bits and 1 + 7 times its high four; byte 3: the
// split reading's body piece, 1 to 256 bytes; then the upstream's bytes.

#include "http/text.hpp"
#include "relay/answer_reader.hpp"
#include "relay/field_rules.hpp"
#include "relay/header_rules.hpp"
#include "relay/reply.hpp"
#include "server/wire.hpp"
#include "written_head.hpp"

#include <boost/beast/http/empty_body.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;

using fuzz::checkWrittenHead;
using fuzz::fail;
using fuzz::FieldList;
using fuzz::listOf;

// The relay's read size, and its body pieces.
constexpr std::size_t pieceBytes = 64 * 1024;

struct Head {
    unsigned status = 0;
    FieldList fields;
    bool operator==(const Head&) const = default;
};

// What the relay makes of the bytes: the heads it read, the body bytes it
// wrote, the trailers, and whether it refused the answer (at any point).
struct Outcome {
    std::vector<Head> heads;
    std::string body;
    FieldList trailers;
    bool refused = false;
    bool complete = false;  // the answer was read to its end
    bool operator==(const Outcome&) const = default;
};

// The upstream's bytes handed over in reads of the sizes given in turn.
class Upstream {
public:
    Upstream(std::string_view bytes, std::vector<std::size_t> sizes) : bytes_(bytes), sizes_(std::move(sizes)) {}

    // Http1Relay::readSome without the socket.
    error_code readSome(relay::AnswerReader& reader) {
        for (;;) {
            if (const error_code ec = reader.next(); ec != http::error::need_more) return ec;
            const asio::mutable_buffer room = reader.room(pieceBytes);
            if (room.size() == 0) return http::error::buffer_overflow;
            if (at_ == bytes_.size()) return reader.endOfStream();
            const std::size_t n = std::min({room.size(), sizes_[turn_++ % sizes_.size()], bytes_.size() - at_});
            std::memcpy(room.data(), bytes_.data() + at_, n);
            reader.received(n);
            at_ += n;
        }
    }

private:
    std::string_view bytes_;
    std::vector<std::size_t> sizes_;
    std::size_t at_ = 0;
    std::size_t turn_ = 0;
};

// What Http1Relay::relayAnswer reads of an answer (interims, head, body,
// trailers), without the client.
Outcome readAnswer(std::string_view bytes, bool headRequest, std::size_t headLimit, std::vector<std::size_t> sizes,
                   std::size_t bodyPiece) {
    Outcome out;
    Upstream upstream(bytes, std::move(sizes));
    relay::AnswerReader reader(headRequest, headLimit);
    auto refuse = [&out] {
        out.refused = true;
        return out;
    };
    for (int interim = 0;;) {
        reader.startAnswer();
        while (!reader.headDone()) {
            const error_code ec = upstream.readSome(reader);
            if (ec && ec != http::error::need_buffer) return refuse();
        }
        const auto& answer = reader.answer();
        out.heads.push_back({answer.result_int(), listOf(answer)});
        if (answer.result_int() == 101) return refuse();
        if (answer.result_int() >= 200) break;
        if (++interim > relay::maxInterimAnswers) return refuse();
        auto fields = relay::answerFields(relay::AnswerPart::interim, answer);
        if (!fields) return refuse();
        server::ResponseHead written = server::responseHead(answer.result_int());
        for (const auto& field : *fields) written.insert(field.name_string(), field.value());
        checkWrittenHead(written);
    }
    bool flushEach = false;
    auto head = relay::replyHead(reader.answer().result_int(), reader.answer(), headRequest, flushEach);
    if (!head) return refuse();
    checkWrittenHead(*head);

    std::string piece(bodyPiece, '\0');
    while (!reader.done()) {
        reader.bodyInto(asio::buffer(piece));
        const error_code ec = upstream.readSome(reader);
        if (ec && ec != http::error::need_buffer) return refuse();
        out.body.append(piece.data(), reader.bodyFilled());
    }
    auto trailers = relay::answerFields(relay::AnswerPart::trailers, reader.trailers(), reader.answer());
    if (!trailers) return refuse();
    for (const auto& field : *trailers)
        if (relay::answerFieldRule(relay::AnswerPart::trailers, field.name_string()) != relay::FieldRule::pass)
            fail("refused trailer passed", field.name_string());
    out.trailers = listOf(*trailers);
    if (!out.trailers.empty()) {
        server::ResponseHead written = server::responseHead(200);
        for (const auto& field : *trailers) written.insert(field.name_string(), field.value());
        checkWrittenHead(written);
    }
    out.complete = true;
    return out;
}

// --- what the framing says, read from the input the simple way: the
// reader accepted it, so it is well formed ---

// Where the head that starts at `start` ends, past its blank line.
std::size_t headEnd(std::string_view bytes, std::size_t start) {
    std::size_t blank = bytes.find("\r\n\r\n", start);
    if (blank == std::string_view::npos) fail("an accepted head has no end", bytes.substr(start));
    return blank + 4;
}

// The head's bytes as the reader counts them: a status line without a
// reason gets its space.
std::size_t headBytes(std::string_view bytes, std::size_t start, std::size_t end) {
    std::string_view head = bytes.substr(start, end - start);
    const bool reasonAdded = head.starts_with("HTTP/") && head[8] == ' ' && head.substr(12, 2) == "\r\n";
    return end - start + (reasonAdded ? 1 : 0);
}

std::uint64_t hexPrefix(std::string_view line) {
    std::uint64_t size = 0;
    std::from_chars(line.data(), line.data() + line.size(), size, 16);
    return size;
}

// A chunked body from `at`: its data, and where its trailers start and end.
struct Chunked {
    std::string data;
    std::size_t trailersStart = 0;
    std::size_t trailersEnd = 0;
};

Chunked unchunk(std::string_view bytes, std::size_t at) {
    Chunked body;
    for (;;) {
        const std::size_t eol = bytes.find("\r\n", at);
        if (eol == std::string_view::npos) fail("an accepted chunk line has no end");
        const std::uint64_t size = hexPrefix(bytes.substr(at, eol - at));
        at = eol + 2;
        if (size == 0) break;
        body.data.append(bytes.substr(at, size));
        at += size + 2;
    }
    body.trailersStart = at;
    body.trailersEnd = bytes.substr(at, 2) == "\r\n" ? at + 2 : headEnd(bytes, at);
    return body;
}

// Each head the reader took fits the bound, and the body is what the final
// head's framing says.
void checkAgainstFraming(const Outcome& out, std::string_view bytes, bool headRequest, std::size_t headLimit) {
    std::size_t at = 0;
    for (const Head& head : out.heads) {
        const std::size_t end = headEnd(bytes, at);
        if (headBytes(bytes, at, end) > headLimit) fail("a head over the bound was read", bytes.substr(at, 200));
        std::string_view digits = bytes.substr(at + 9, 3);
        unsigned status = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), status);
        if (bytes.substr(at, 5) != "HTTP/" || status != head.status)
            fail("a head was read from elsewhere", bytes.substr(at, 200));
        at = end;
    }
    if (!out.complete) return;
    const Head& final = out.heads.back();
    auto field = [&final](std::string_view name) -> std::optional<std::string_view> {
        for (const auto& [n, v] : final.fields)
            if (httpcore::equalsIgnoringCase(n, name)) return v;
        return std::nullopt;
    };
    // Chunked when it is the last coding named; an upstream's empty list
    // names none, and the body runs to the close.
    std::string_view lastCoding;
    for (const auto& [n, v] : final.fields)
        if (httpcore::equalsIgnoringCase(n, "Transfer-Encoding"))
            httpcore::forEachListElement(v, [&lastCoding](std::string_view coding) { lastCoding = coding; });
    const bool chunked = httpcore::equalsIgnoringCase(lastCoding, "chunked");
    const bool noBody = headRequest || final.status == 204 || final.status == 304;
    std::string expected;
    if (noBody) {
    } else if (chunked) {
        Chunked chunked = unchunk(bytes, at);
        expected = chunked.data;
        if (chunked.trailersEnd - chunked.trailersStart > headLimit)
            fail("trailers over the bound were read", bytes.substr(chunked.trailersStart, 200));
    } else if (auto length = field("Content-Length")) {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
        if (ec != std::errc{} || end != length->data() + length->size()) return;  // a list Beast allows
        expected = bytes.substr(at, n);
    } else {
        expected = bytes.substr(at);
    }
    if (out.body != expected) fail("body other than the framing says", out.body);
    if (!out.trailers.empty() && !chunked) fail("trailers without chunks");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const bool headRequest = (data[0] & 1) != 0;
    const std::size_t headLimit = data[1] == 0 ? relay::maxAnswerHeadBytes : data[1] * std::size_t{16};
    const std::vector<std::size_t> splits{1u + (data[2] & 0x0f), 1u + 7u * (data[2] >> 4)};
    const std::size_t bodyPiece = 1u + data[3];
    std::string_view bytes(reinterpret_cast<const char*>(data + 4), size - 4);

    const Outcome whole = readAnswer(bytes, headRequest, headLimit, {pieceBytes}, pieceBytes);
    const Outcome split = readAnswer(bytes, headRequest, headLimit, splits, bodyPiece);
    if (whole.heads != split.heads) fail("heads depend on the reads", bytes.substr(0, 200));
    if (whole.refused != split.refused) fail("refusal depends on the reads", bytes.substr(0, 200));
    if (whole.body != split.body) fail("body depends on the reads", bytes.substr(0, 200));
    if (whole != split) fail("trailers depend on the reads", bytes.substr(0, 200));
    checkAgainstFraming(whole, bytes, headRequest, headLimit);
    return 0;
}
