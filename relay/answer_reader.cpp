#include "relay/answer_reader.hpp"

#include "io/error_text.hpp"
#include "io/no_throw.hpp"
#include "transport/upstream_stream.hpp"

#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

namespace {

constexpr std::size_t firstReadBytes = 16 * 1024;

// "HTTP/1.1 204\r": enough to tell whether the reason is missing.
constexpr std::size_t statusLineBytes = 13;

// "HTTP/1.1 204" with no space before an empty reason is common and
// unambiguous, but Beast wants the space: it is added while the status line
// is still at the start of the buffer (Beast takes nothing of a head before
// all of it is there). The CR alone decides: a read that ends between it
// and its LF would otherwise have Beast refuse the status line, which it
// reads before the rest of the head. A CR without its LF is refused either
// way.
void addEmptyReason(beast::flat_buffer& buffer) {
    std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (text.size() < statusLineBytes || text[12] != '\r' || !text.starts_with("HTTP/") || text[8] != ' ' ||
        text.size() + 1 > buffer.max_size())
        return;
    std::string fixed(text.substr(0, 12));
    fixed += ' ';
    fixed.append(text.substr(12));
    buffer.clear();
    buffer.commit(asio::buffer_copy(buffer.prepare(fixed.size()), asio::buffer(fixed)));
}

}  // namespace

std::size_t pieceFor(std::optional<std::uint64_t> length) {
    if (!length) return maxPieceBytes;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*length, 1, maxPieceBytes));
}

AnswerReader::AnswerReader(bool headRequest, std::size_t headLimit)
    : headRequest_(headRequest),
      headLimit_(headLimit),
      fromUpstream_(headLimit + 1),
      lastChunk_([this](std::uint64_t size, std::string_view, error_code&) { inTrailers_ = size == 0; }),
      readBytes_(firstReadBytes) {}

void AnswerReader::startAnswer() {
    fieldBytes_ = 0;
    head_ = {};
    inTrailers_ = false;
    lastChunkAlone_ = false;
    pieceBytes_ = 0;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(headLimit_));
    parser_->body_limit(boost::none);
    if (headRequest_) parser_->skip(true);
    // Beast reads trailers into the head's fields, after them, and checks
    // framing fields among them as it would in a head. Only a final answer
    // has chunks.
    parser_->on_chunk_header(lastChunk_);
}

asio::mutable_buffer AnswerReader::room(std::size_t bytes) {
    // Until the status line is whole, a byte stays free for its space:
    // bytes left from the answer before may fill what a read would.
    const bool statusLineOpen = parser_ && !parser_->is_header_done() && fromUpstream_.size() < statusLineBytes;
    std::size_t left = fromUpstream_.max_size() - fromUpstream_.size();
    if (statusLineOpen && left > 0) --left;
    lastRoom_ = std::min(bytes, left);
    return fromUpstream_.prepare(lastRoom_);
}

void AnswerReader::received(std::size_t bytes) {
    fromUpstream_.commit(bytes);
    if (bytes > 0) receivedAny_ = true;
    if (bytes == lastRoom_) readBytes_ = std::min(2 * readBytes_, maxPieceBytes);
}

error_code AnswerReader::next() {
    if (fromUpstream_.size() == 0) return http::error::need_more;
    return parse();
}

error_code AnswerReader::endOfStream() {
    if (!parser_->got_some() && fromUpstream_.size() == 0) return http::error::end_of_stream;
    error_code ec;
    parser_->put_eof(ec);
    return ec;
}

void AnswerReader::bodyInto(asio::mutable_buffer piece) {
    parser_->get().body().data = piece.data();
    parser_->get().body().size = piece.size();
    pieceBytes_ = piece.size();
}

// Beast takes a head's fields as they come and applies its header limit to
// what one call is given, so the whole head (and then the trailers) is
// counted here. Beast's field container throws on a name or value it cannot
// hold; that is a malformed head like any other.
error_code AnswerReader::parse() {
    error_code ec;
    const bool headDone = parser_->is_header_done();
    const bool inFields = !headDone || inTrailers_;
    if (!headDone) addEmptyReason(fromUpstream_);
    // Beast 1.81, having read a last-chunk line "0\r\n" alone, asserts that
    // it is next given 5 bytes at least (an empty trailer section's), and
    // with 4 does nothing: the fifth is waited for here.
    if (lastChunkAlone_ && fromUpstream_.size() < 5) return http::error::need_more;
    const bool lastChunkOnly = headDone && std::string_view(static_cast<const char*>(fromUpstream_.data().data()),
                                                            fromUpstream_.size()) == "0\r\n";
    try {
        const std::size_t used = parser_->put(fromUpstream_.data(), ec);
        fromUpstream_.consume(used);
        if (inFields) fieldBytes_ += used;
    } catch (const std::length_error&) {
        ec = http::error::header_limit;
    }
    if (lastChunkOnly && ec == http::error::need_more) lastChunkAlone_ = true;
    if (!headDone && parser_->is_header_done()) head_ = std::move(parser_->get().base());
    const bool stillInFields = !parser_->is_header_done() || (inTrailers_ && !parser_->is_done());
    const std::size_t pending = stillInFields ? fromUpstream_.size() : 0;
    if (inFields && fieldBytes_ + pending > headLimit_) ec = http::error::header_limit;
    return ec;
}

asio::awaitable<error_code> readSome(transport::UpstreamStream& connection, AnswerReader& reader, ReplySteps* steps) {
    for (;;) {
        if (const error_code ec = reader.next(); ec != http::error::need_more) co_return ec;
        if (steps && steps->holdsHead()) co_await steps->sendHeldHead();
        const asio::mutable_buffer room = reader.room();
        if (room.size() == 0) co_return http::error::buffer_overflow;
        auto [ec, n] = co_await connection.async_read_some(room, io::noThrow);
        reader.received(n);
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return reader.endOfStream();
        if (ec) co_return ec;
    }
}

asio::awaitable<error_code> readHead(transport::UpstreamStream& connection, AnswerReader& reader) {
    error_code ec;
    while (!reader.headDone() && (!ec || ec == http::error::need_buffer)) ec = co_await readSome(connection, reader);
    co_return ec == http::error::need_buffer ? error_code{} : ec;
}

asio::awaitable<BodyRelayed> relayHttp1Body(AnswerReader& reader, ReplySteps& steps,
                                            const std::function<asio::awaitable<error_code>()>& readSome,
                                            const std::function<void()>& complete) {
    if (reader.done()) co_return BodyRelayed{Step::next, {}};
    const std::size_t bytes = pieceFor(reader.bodyLeft());
    auto piece = std::make_unique_for_overwrite<char[]>(bytes);
    Step step = Step::next;
    while (step == Step::next && !reader.done()) {
        reader.bodyInto(asio::buffer(piece.get(), bytes));
        const error_code ec = co_await readSome();
        if (ec && ec != http::error::need_buffer) co_return BodyRelayed{Step::stopped, ec};
        if (reader.done()) complete();
        const std::size_t got = reader.bodyFilled();
        if (got > 0) step = co_await steps.body(asio::buffer(piece.get(), got));
    }
    co_return BodyRelayed{step, {}};
}

std::string describe(const error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return "answer head too large: over " + std::to_string(maxAnswerHeadBytes) + " bytes, or a field over 64 KiB";
    if (ec == http::error::end_of_stream) return "upstream closed the connection without an answer";
    if (ec.category() == http::make_error_code(http::error::header_limit).category())
        return "malformed answer: " + ec.message();
    return "reading the answer: " + transport::failureText(ec);
}

}  // namespace relay
