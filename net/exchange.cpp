/*
 * Reads one request's body from a TLS connection and streams the reply back, choosing the reply's
 * framing itself. writeHead fixes the framing and parks the head text in held_; writeBody, flush
 * and finish go through send, which puts held_ in front of whatever they pass. The flags set by
 * writeHead (noBody_, chunked_, remaining_) steer the later calls, so the order is interim
 * answers, head, body, finish. keepAlive_ starts from the request and is only ever lowered here.
 */
#include "net/exchange.hpp"

#include "net/http_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <array>

namespace net {

namespace {

// Makes co_await yield a tuple of error and byte count instead of throwing, so failures can be
// returned as values.
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

bool expectsContinue(const RequestHead& req) {
    auto it = req.find(http::field::expect);
    return it != req.end() && beast::iequals(it->value(), "100-continue") && req.version() >= 11;
}

}  // namespace

std::string endpointText(const tcp::endpoint& ep) {
    auto address = ep.address();
    std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return text + ":" + std::to_string(ep.port());
}

// The request head must already be parsed: the expectation and the keep-alive choice are read from
// it once, here. The stream, buffer and parser are held by reference and must outlive the
// exchange.
Exchange::Exchange(TlsStream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                   tcp::endpoint remote, tcp::endpoint local)
    : stream_(stream),
      buffer_(buffer),
      parser_(parser),
      remote_(remote),
      local_(local),
      remoteText_(endpointText(remote)),
      expectContinue_(expectsContinue(parser.get().base())),
      keepAlive_(parser.get().keep_alive()) {}

std::optional<std::uint64_t> Exchange::bodyLength() const {
    if (parser_.chunked()) return std::nullopt;
    if (auto length = parser_.content_length()) return *length;
    return 0;
}

bool Exchange::continuePending() const {
    return expectContinue_ && !continueSent_ && !parser_.is_done();
}

asio::awaitable<std::size_t> Exchange::readBody(asio::mutable_buffer into, error_code& ec) {
    ec = {};
    // A zero-size buffer also gives 0, which callers take for the end of the body, so pass a
    // non-empty one.
    if (parser_.is_done() || into.size() == 0) co_return 0;
    if (continuePending() && !headWritten_) {
        // Set before the write suspends, so that a writeInterim(100) running meanwhile does not
        // send a second one.
        continueSent_ = true;
        static constexpr std::string_view text = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, n] = co_await asio::async_write(stream_, asio::buffer(text), noThrow);
        if (wec) {
            ec = wec;
            co_return 0;
        }
    }
    // read_some may consume only framing (a chunk header); go on until body
    // bytes arrive or the body ends.
    for (;;) {
        auto& body = parser_.get().body();
        body.data = into.data();
        body.size = into.size();
        auto [rec, n] = co_await http::async_read_some(stream_, buffer_, parser_, noThrow);
        // Beast lowers body.size as it fills the buffer: 32768 offered and 32000 left means 768
        // bytes were read.
        std::size_t got = into.size() - body.size;
        body.data = nullptr;
        // need_buffer only says that the piece is full.
        if (rec && rec != http::error::need_buffer) {
            ec = rec;
            co_return got;
        }
        if (got > 0 || parser_.is_done()) co_return got;
    }
}

asio::awaitable<bool> Exchange::watchForClientEnd() {
    // As much as the server would buffer for the next request head.
    while (buffer_.size() < maxHeaderBytes) {
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(16 * 1024), noThrow);
        // Committed before the error check, so bytes that came with an error are kept.
        buffer_.commit(n);
        if (ec == asio::error::operation_aborted) co_return false;
        if (ec) {
            keepAlive_ = false;
            co_return true;
        }
    }
    co_return false;
}

// The caller's views must stay valid until the write ends. held_ is dropped even on failure, so a
// failed head is not sent again.
asio::awaitable<error_code> Exchange::send(std::string_view before, asio::const_buffer data,
                                           std::string_view after) {
    std::array<asio::const_buffer, 4> pieces{asio::buffer(held_), asio::buffer(before), data,
                                             asio::buffer(after)};
    auto [ec, n] = co_await asio::async_write(stream_, pieces, noThrow);
    held_.clear();
    co_return ec;
}

asio::awaitable<error_code> Exchange::writeInterim(unsigned status, const http::fields& fields) {
    if (status == 100) {
        // The client gets one 100 Continue at most.
        if (continueSent_ || !expectContinue_) co_return error_code{};
        continueSent_ = true;
    }
    co_return co_await send(statusHeadText(status, fields), {}, {});
}

// Sends nothing itself, so a dead connection shows only in a later send.
asio::awaitable<error_code> Exchange::writeHead(ResponseHead head) {
    headWritten_ = true;
    unsigned status = head.result_int();
    bool isHead = parser_.get().method() == http::verb::head;
    noBody_ = isHead || status == 204 || status == 304 || status == 101;
    if (status == 204 || status == 304) head.erase(http::field::content_length);
    head.erase(http::field::transfer_encoding);

    if (!noBody_) {
        auto length = head.find(http::field::content_length);
        std::uint64_t value = 0;
        // A length that does not parse, such as "12a", is treated like an absent one.
        if (length != head.end() && parseContentLength(length->value(), value)) {
            remaining_ = value;
            // One field, even where the upstream repeated an equal one.
            head.set(http::field::content_length, std::to_string(value));
        } else if (request().version() >= 11) {
            head.erase(http::field::content_length);
            head.set(http::field::transfer_encoding, "chunked");
            chunked_ = true;
        } else {
            head.erase(http::field::content_length);
            keepAlive_ = false;  // the end of the body is the end of the connection
        }
    }
    // The head's own Connection field is left alone here, since a 101 needs it to name the
    // upgrade.
    if (status == 101) {
        keepAlive_ = false;
    } else if (!keepAlive_) {
        head.set(http::field::connection, "close");
    } else if (request().version() < 11) {
        head.set(http::field::connection, "keep-alive");
    }
    if (head.find(http::field::date) == head.end()) head.set(http::field::date, httpDate());
    held_ += statusHeadText(status, head);
    co_return error_code{};
}

asio::awaitable<error_code> Exchange::writeBody(asio::const_buffer data) {
    if (noBody_ || data.size() == 0) co_return error_code{};
    // With 10 bytes announced and 8 sent, a piece of 5 is cut to 2 and remaining_ ends at 0.
    if (remaining_) {
        // Never send more than the announced length.
        if (data.size() > *remaining_) data = asio::buffer(data.data(), *remaining_);
        *remaining_ -= data.size();
        co_return co_await send({}, data, {});
    }
    // An empty piece has returned above; as a chunk, its size line "0" would end the body early.
    if (chunked_) {
        co_return co_await send(chunkSizeLine(data.size()), data, "\r\n");
    }
    co_return co_await send({}, data, {});
}

asio::awaitable<error_code> Exchange::flush() {
    if (held_.empty()) co_return error_code{};
    co_return co_await send({}, {}, {});
}

asio::awaitable<error_code> Exchange::finish(const http::fields* trailers) {
    std::string last;
    if (chunked_) last = lastChunkText(trailers);
    // Also carries the held head when no body was written.
    auto ec = co_await send(last, {}, {});
    if (!ec && remaining_ && *remaining_ != 0) {
        // The body fell short of its announced length: the reply is incomplete.
        co_return http::error::partial_message;
    }
    if (!ec) finished_ = true;
    co_return ec;
}

asio::awaitable<error_code> Exchange::reply(ResponseHead head, std::string_view body) {
    head.erase(http::field::transfer_encoding);
    head.set(http::field::content_length, std::to_string(body.size()));
    auto ec = co_await writeHead(std::move(head));
    if (!ec) ec = co_await writeBody(asio::buffer(body));
    if (!ec) ec = co_await finish();
    co_return ec;
}

TlsStream& Exchange::takeOver() {
    takenOver_ = true;
    keepAlive_ = false;
    return stream_;
}

}  // namespace net
