#include "relay/answer_reader.hpp"

#include "relay/field_rules.hpp"

#include <stdexcept>

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

namespace {

// "HTTP/1.1 204" with no space before an empty reason is common and
// unambiguous, but Beast wants the space: it is added while the status line
// is still at the start of the buffer (Beast takes nothing of a head before
// all of it is there). The CR alone decides: a read that ends between it
// and its LF would otherwise have Beast refuse the status line, which it
// reads before the rest of the head. A CR without its LF is refused either
// way.
void addEmptyReason(beast::flat_buffer& buffer) {
    std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (text.size() < 13 || text[12] != '\r' || !text.starts_with("HTTP/") || text[8] != ' ' ||
        text.size() + 1 > buffer.max_size())
        return;
    std::string fixed(text.substr(0, 12));
    fixed += ' ';
    fixed.append(text.substr(12));
    buffer.clear();
    buffer.commit(asio::buffer_copy(buffer.prepare(fixed.size()), asio::buffer(fixed)));
}

}  // namespace

AnswerReader::AnswerReader(bool headRequest, std::size_t headLimit)
    : headRequest_(headRequest),
      headLimit_(headLimit),
      fromUpstream_(headLimit + 1),
      lastChunk_([this](std::uint64_t size, std::string_view, error_code&) { inTrailers_ = size == 0; }) {}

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
    return fromUpstream_.prepare(std::min(bytes, fromUpstream_.max_size() - fromUpstream_.size()));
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
    const bool lastChunkOnly =
        headDone && std::string_view(static_cast<const char*>(fromUpstream_.data().data()), fromUpstream_.size()) ==
                        "0\r\n";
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

// What the parser holds after the head, as the trailers part passes it;
// the head's Connection field names this hop's own.
boost::system::result<http::fields, std::string> AnswerReader::trailers() const {
    return answerFields(AnswerPart::trailers, parser_->get(), head_);
}

}  // namespace relay
