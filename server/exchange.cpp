#include "server/exchange.hpp"

#include "http/text.hpp"
#include "io/no_throw.hpp"
#include "server/wire.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/read.hpp>

#include <charconv>

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

bool expectsContinue(const RequestHead& req) {
    auto it = req.find(http::field::expect);
    return it != req.end() && httpcore::equalsIgnoringCase(it->value(), "100-continue") && req.version() >= 11;
}

// A Content-Length value: decimal digits only.
std::optional<std::uint64_t> contentLength(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string endpointText(const tcp::endpoint& ep) {
    auto address = ep.address();
    std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return text + ":" + std::to_string(ep.port());
}

Exchange::Exchange(TlsStream& stream, beast::flat_buffer& buffer, RequestParser& parser, ReadAhead& ahead,
                   tcp::endpoint remote)
    : stream_(stream),
      buffer_(buffer),
      parser_(parser),
      remote_(remote),
      continue_(expectsContinue(parser.get().base()) ? Continue::expected : Continue::notExpected),
      keepAlive_(parser.get().keep_alive()),
      ahead_(ahead) {}

std::string Exchange::remoteAddress() const { return endpointText(remote_); }

std::optional<std::uint64_t> Exchange::bodyLength() const {
    if (parser_.chunked()) return std::nullopt;
    if (auto length = parser_.content_length()) return *length;
    return 0;
}

bool Exchange::continuePending() const { return continue_ == Continue::expected && !parser_.is_done(); }

asio::awaitable<IoResult> Exchange::readBody(asio::mutable_buffer into) {
    if (parser_.is_done() || into.size() == 0) co_return IoResult{};
    if (continuePending() && reply_ == Reply::none) {
        continue_ = Continue::sent;
        static const std::string text = headText(responseHead(http::status::continue_));
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(text), io::noThrow);
        if (ec) co_return IoResult{ec, 0};
    }
    // read_some may consume only framing (a chunk header); go on until body
    // bytes arrive or the body ends.
    for (;;) {
        auto& body = parser_.get().body();
        body.data = into.data();
        body.size = into.size();
        auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, io::noThrow);
        std::size_t got = into.size() - body.size;
        body.data = nullptr;
        if (ec && ec != http::error::need_buffer) co_return IoResult{ec, got};
        if (got > 0 || parser_.is_done()) co_return IoResult{error_code{}, got};
    }
}

// Whatever is held back goes first, in the same write.
template <class Buffers>
asio::awaitable<error_code> Exchange::send(const Buffers& buffers) {
    auto [ec, n] = co_await asio::async_write(stream_, beast::buffers_cat(asio::buffer(held_), buffers), io::noThrow);
    held_.clear();
    co_return ec;
}

asio::awaitable<error_code> Exchange::writeInterim(unsigned status, const http::fields& fields) {
    // HTTP/1.0 has no informational answers: its client would read one as
    // the final answer, and the real one as the start of the next.
    if (request().version() < 11) co_return error_code{};
    if (status == 100) {
        // The client gets one 100 Continue at most.
        if (continue_ != Continue::expected) co_return error_code{};
        continue_ = Continue::sent;
    }
    auto head = responseHead(status);
    for (const auto& field : fields) head.insert(field.name_string(), field.value());
    held_ += headText(std::move(head));
    co_return co_await send(asio::const_buffer{});
}

Exchange::Framing Exchange::framingFor(ResponseHead& head) {
    const unsigned status = head.result_int();
    head.erase(http::field::transfer_encoding);
    if (status == 204 || status == 304) head.erase(http::field::content_length);
    if (parser_.get().method() == http::verb::head || status == 204 || status == 304 || status == 101) return NoBody{};
    auto length = head.find(http::field::content_length);
    if (length != head.end()) {
        if (auto value = contentLength(length->value())) {
            // One field, even where the upstream repeated an equal one.
            head.set(http::field::content_length, std::to_string(*value));
            return ByLength{*value};
        }
        head.erase(http::field::content_length);
    }
    if (request().version() >= 11) {
        head.set(http::field::transfer_encoding, "chunked");
        return Chunked{};
    }
    keepAlive_ = false;  // the end of the body is the end of the connection
    return UntilClose{};
}

// Whether the rest of the request body may be left unread by the time the
// reply is done: a client still waiting for 100 Continue never sends it,
// and a rest of unknown or too large a size is not read through. The
// connection then closes, which the reply must announce now.
bool Exchange::unreadBodyMayStayUnread() const {
    if (parser_.is_done()) return false;
    if (continuePending()) return true;
    auto left = parser_.content_length_remaining();
    return !left || *left > maxDiscardBytes;
}

asio::awaitable<error_code> Exchange::writeHead(ResponseHead head) {
    reply_ = Reply::started;
    framing_ = framingFor(head);
    if (unreadBodyMayStayUnread()) keepAlive_ = false;
    if (head.result_int() == 101) {
        keepAlive_ = false;
    } else if (!keepAlive_) {
        head.set(http::field::connection, "close");
    } else if (request().version() < 11) {
        head.set(http::field::connection, "keep-alive");
    }
    if (head.find(http::field::date) == head.end()) head.set(http::field::date, httpDate());
    held_ += headText(std::move(head));
    co_return error_code{};
}

void Exchange::withdrawHead() {
    if (!headHeld()) return;
    held_.clear();
    reply_ = Reply::none;
    framing_ = NoBody{};
}

asio::awaitable<error_code> Exchange::writeBody(asio::const_buffer data) {
    if (data.size() == 0 || std::holds_alternative<NoBody>(framing_)) co_return error_code{};
    if (auto* length = std::get_if<ByLength>(&framing_)) {
        // Never send more than the announced length.
        if (data.size() > length->remaining) data = asio::buffer(data.data(), length->remaining);
        length->remaining -= data.size();
        co_return co_await send(data);
    }
    if (std::holds_alternative<Chunked>(framing_)) co_return co_await send(http::make_chunk(data));
    co_return co_await send(data);
}

asio::awaitable<error_code> Exchange::flush() {
    if (held_.empty()) co_return error_code{};
    co_return co_await send(asio::const_buffer{});
}

asio::awaitable<error_code> Exchange::finish(const http::fields* trailers) {
    error_code ec;
    if (std::holds_alternative<Chunked>(framing_) && trailers)
        ec = co_await send(http::make_chunk_last(*trailers));
    else if (std::holds_alternative<Chunked>(framing_))
        ec = co_await send(http::make_chunk_last());
    else if (!held_.empty())
        ec = co_await send(asio::const_buffer{});
    if (ec) co_return ec;
    if (auto* length = std::get_if<ByLength>(&framing_); length && length->remaining != 0) {
        // The body fell short of its announced length: the reply is incomplete.
        co_return http::error::partial_message;
    }
    reply_ = Reply::finished;
    co_return error_code{};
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
    reply_ = Reply::takenOver;
    keepAlive_ = false;
    return stream_;
}

}  // namespace server
