#pragma once
// The answers on one upstream connection, read from its bytes as they
// arrive: Beast's strict parser, the bytes not parsed yet, and the bound on
// each head and on the trailers. The socket stays with the caller, so what
// is read never depends on how the bytes were split into reads.

#include "relay/reply.hpp"
#include "relay/reply_steps.hpp"
#include "transport/upstream_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// Each piece of a body read from either side, at most.
inline constexpr std::size_t maxPieceBytes = 64 * 1024;

// A piece for a body of `length` bytes, when known: no larger than the
// body, so that small answers cost no large buffers.
std::size_t pieceFor(std::optional<std::uint64_t> length);

class AnswerReader {
public:
    // `headRequest`: the answers are to HEAD, so the final one has no body.
    // Each head, and the trailers, may hold `headLimit` bytes; a smaller one
    // lets tests reach the bound with small answers.
    explicit AnswerReader(bool headRequest, std::size_t headLimit = maxAnswerHeadBytes);
    // The parser keeps a reference to the last-chunk callback, which refers
    // to this reader.
    AnswerReader(const AnswerReader&) = delete;
    AnswerReader& operator=(const AnswerReader&) = delete;

    // The next answer begins: the first, or the one after an informational
    // answer. Bytes already received past the last one are its start.
    void startAnswer();

    // Where the next read of at most `bytes` goes; empty when what waits to
    // be parsed already fills the bound. Until a status line is whole, one
    // byte is kept for the space that a missing reason gets.
    boost::asio::mutable_buffer room(std::size_t bytes);
    // The same for the relay's own reads: 16 KiB at first, most answers fit
    // whole; reads that come back full double it up to a piece, so that
    // only a streaming body gets large ones.
    boost::asio::mutable_buffer room() { return room(readBytes_); }
    void received(std::size_t bytes);

    // What the bytes received so far give: need_more when another read is
    // due, need_buffer when the body piece is full, else the parser's
    // verdict (a head over the bound is header_limit).
    boost::system::error_code next();
    // The upstream closed its end: the answer is complete when its body ran
    // to the close, end_of_stream when nothing of it came, else a fault.
    boost::system::error_code endOfStream();

    // The answer's head, once headDone(): its status and fields.
    const boost::beast::http::response_header<>& answer() const { return head_; }
    bool headDone() const { return parser_->is_header_done(); }
    bool done() const { return parser_->is_done(); }
    bool keepAlive() const { return parser_->keep_alive(); }
    // What is left of a body of known length; none when it ends with a last
    // chunk or with the connection.
    std::optional<std::uint64_t> bodyLeft() const {
        const auto left = parser_->content_length_remaining();
        return left ? std::optional<std::uint64_t>(*left) : std::nullopt;
    }
    // Bytes received and not parsed: past the answer once it is done (after
    // a 101, the new protocol's first bytes).
    bool hasUnparsed() const { return fromUpstream_.size() > 0; }
    boost::asio::const_buffer unparsed() const { return fromUpstream_.data(); }
    // Whether any byte of an answer came on this connection.
    bool receivedAny() const { return receivedAny_; }
    // Whether the last chunk has been read: what fails now is the trailers.
    bool inTrailers() const { return inTrailers_; }

    // The body bytes that next() delivers go into `piece`, up to its size.
    void bodyInto(boost::asio::mutable_buffer piece);
    std::size_t bodyFilled() const { return pieceBytes_ - parser_->get().body().size; }

    // The trailers, once done, as they came (ReplySteps::end checks them).
    const boost::beast::http::fields& trailers() const { return parser_->get(); }

private:
    boost::system::error_code parse();

    bool headRequest_;
    std::size_t headLimit_;
    boost::beast::flat_buffer fromUpstream_;
    std::function<void(std::uint64_t, std::string_view, boost::system::error_code&)> lastChunk_;
    std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> parser_;
    // The head, taken from the parser once it is read: Beast adds trailers
    // to the head's fields, and puts one that repeats a head field's name
    // among the head's, so only what the parser holds after the head is
    // the trailers.
    boost::beast::http::response_header<> head_;
    std::size_t fieldBytes_ = 0;  // of the current answer's head, then of its trailers
    bool inTrailers_ = false;
    bool lastChunkAlone_ = false;  // Beast holds "0\r\n" and waits for the rest
    std::size_t pieceBytes_ = 0;
    std::size_t readBytes_;
    std::size_t lastRoom_ = 0;
    bool receivedAny_ = false;
};

// Reads from `connection` into `reader` until it has something to say, as
// Beast's read_some: need_buffer when the body piece is full, else the
// reader's verdict (see next()). Over TLS, an end without close_notify is
// an end as well, as it is for curl and browsers: the answer's own framing
// tells whether it came whole. A read the caller cuts short (cancel())
// comes back as operation_aborted. With `steps`, a head they hold goes to
// the client before a read that waits for more.
boost::asio::awaitable<boost::system::error_code> readSome(transport::UpstreamStream& connection, AnswerReader& reader,
                                                           ReplySteps* steps = nullptr);

// Reads until `reader` has the next head.
boost::asio::awaitable<boost::system::error_code> readHead(transport::UpstreamStream& connection, AnswerReader& reader);

// What the log says of a failed answer read.
std::string describe(const boost::system::error_code& ec);

// The body step of an answer `reader` reads: each piece that `readSome`
// (relay::readSome, or a path's own around it) brings goes to the client
// through `steps` as it comes, in pieces no larger than the body;
// `complete` runs the moment the answer is complete, before its last piece
// is written. A failed read ends the step (stopped) with its error.
struct BodyRelayed {
    Step step;
    boost::system::error_code failed;
};
boost::asio::awaitable<BodyRelayed> relayHttp1Body(
    AnswerReader& reader, ReplySteps& steps,
    const std::function<boost::asio::awaitable<boost::system::error_code>()>& readSome,
    const std::function<void()>& complete);

}  // namespace relay
