#include "relay/http1_relay.hpp"

#include "io/error_text.hpp"
#include "io/head_text.hpp"
#include "io/no_throw.hpp"
#include "io/wakeup.hpp"
#include "log/log.hpp"
#include "relay/answer_reader.hpp"
#include "relay/header_rules.hpp"
#include "relay/reply.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <memory>
#include <optional>

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using io::noThrow;
using io::Wakeup;

namespace {

// Each piece of a body read from either side, at most.
constexpr std::size_t pieceBytes = 64 * 1024;
// The first read of an answer: most answers fit whole. Reads that come back
// full double up to a piece, so that only a streaming body gets large ones.
constexpr std::size_t firstReadBytes = 16 * 1024;

// A piece for a body of `length` bytes, when known: no larger than the body.
std::size_t pieceFor(boost::optional<std::uint64_t> length) {
    if (!length) return pieceBytes;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*length, 1, pieceBytes));
}

using Request = http::request<http::buffer_body>;

std::string describe(const error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return "answer head too large: over " + std::to_string(AnswerReader::maxHeadBytes) +
               " bytes, or a field over 64 KiB";
    if (ec == http::error::end_of_stream) return "upstream closed the connection without an answer";
    if (ec.category() == http::make_error_code(http::error::header_limit).category())
        return "malformed answer: " + ec.message();
    return "reading the answer: " + io::errorText(ec);
}

class Http1Relay {
public:
    Http1Relay(server::Exchange& exchange, transport::ConnectionPool& pool, OutgoingRequest out,
               std::chrono::milliseconds continueWait, const asio::any_io_executor& executor)
        : exchange_(exchange),
          pool_(pool),
          out_(std::move(out)),
          continueWait_(continueWait),
          executor_(executor),
          upstream_(executor),
          continueTimer_(executor),
          readerDone_(executor),
          answer_(out_.method == "HEAD") {}
    ~Http1Relay() { *alive_ = false; }

    asio::awaitable<void> run();

private:
    asio::awaitable<void> attempt();
    bool mayRetry(const error_code& ec);
    // What is read from the client while the answer is written to it.
    enum class Reading { bodyThenEnd, end };
    void startReader(Reading what);
    asio::awaitable<void> readClient(Reading what);
    asio::awaitable<void> sendBody();
    void watchClient();
    void clientGone();
    void stop(const std::string& reason);
    void awaitContinue();
    asio::awaitable<error_code> allowBody();

    asio::awaitable<void> relayAnswer();
    asio::awaitable<void> relayFinal();
    asio::awaitable<error_code> readHead();
    asio::awaitable<error_code> readSome();
    void release();
    asio::awaitable<void> fail(const std::string& description) { return badGateway(exchange_, out_, description); }
    std::string failure(const error_code& ec) const { return stopReason_.empty() ? describe(ec) : stopReason_; }

    server::Exchange& exchange_;
    transport::ConnectionPool& pool_;
    OutgoingRequest out_;
    std::chrono::milliseconds continueWait_;
    asio::any_io_executor executor_;
    transport::ConnectionPool::Socket upstream_;
    std::optional<Request> request_;
    std::optional<http::request_serializer<http::buffer_body>> serializer_;

    // The request body: all of it sent; the upstream still to ask for it
    // (Expect: 100-continue), its wait over, or its answer came first.
    bool bodySent_ = false;
    bool awaitingContinue_ = false;
    bool continueDue_ = false;
    bool bodyWithheld_ = false;
    asio::steady_timer continueTimer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // seen by a late timer handler

    // At most one reader of the client runs at a time; it stops when the
    // answer is done.
    bool reading_ = false;
    asio::cancellation_signal stopReading_;
    Wakeup readerDone_;
    bool clientGone_ = false;

    bool reused_ = false;  // the connection was an idle one
    bool retried_ = false;
    bool retry_ = false;
    std::string stopReason_;  // why the upstream connection was cut
    bool released_ = false;   // the connection went back to the pool or was closed
    AnswerReader answer_;
    std::size_t readBytes_ = firstReadBytes;
    std::unique_ptr<char[]> answerPiece_;
    std::size_t answerPieceBytes_ = 0;
};

asio::awaitable<void> Http1Relay::run() {
    const std::optional<std::uint64_t> bodyLength = exchange_.bodyLength();
    request_.emplace(upstreamRequest(out_, bodyLength, RequestUse::exchange));
    if (const transport::Route& route = pool_.route(); route.absoluteForm()) {
        auto target = absoluteTarget(out_);
        if (!target) co_return co_await fail("invalid upstream host " + quoted(out_.host));
        request_->target(*target);
        if (!route.proxyAuthorization.empty())
            request_->set(http::field::proxy_authorization, route.proxyAuthorization);
    }
    if (co_await refuseLargeHead(exchange_, headBytes(request_->base()))) co_return;
    do {
        retry_ = false;
        co_await attempt();
    } while (retry_);
    exchange_.stopClientSigns();
    continueTimer_.cancel();
    if (reading_) stopReading_.emit(asio::cancellation_type::terminal);
    while (reading_) co_await readerDone_.wait();
}

asio::awaitable<void> Http1Relay::attempt() {
    auto taken = co_await pool_.take();
    if (!taken) co_return co_await fail(taken.error());
    upstream_ = std::move(taken->socket);
    reused_ = taken->reused;

    const bool hasBody = !exchange_.bodyComplete();
    request_->body().data = nullptr;
    request_->body().more = hasBody;
    serializer_.emplace(*request_);
    // The body, if any, follows through the serializer.
    const std::string head = io::takeHeadText(*serializer_);
    error_code ec;
    const std::size_t sent = upstream_.writeNow(asio::buffer(head), ec);
    if (!ec && sent < head.size())
        std::tie(ec, std::ignore) = co_await asio::async_write(upstream_, asio::buffer(head) + sent, noThrow);
    if (ec && mayRetry(ec)) co_return;
    if (ec) co_return co_await fail("sending the request: " + io::errorText(ec));

    if (!hasBody) {
        bodySent_ = true;
        watchClient();
    } else if (exchange_.continuePending()) {
        awaitContinue();
    } else {
        startReader(Reading::bodyThenEnd);
    }
    co_await relayAnswer();
}

// An idle connection the upstream closed just as it was taken fails before
// any answer: a request without a body goes again, once, on a new
// connection, as any HTTP/1.1 client does. Nothing of it was answered.
bool Http1Relay::mayRetry(const error_code& ec) {
    const bool closed = ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
                        ec == asio::error::broken_pipe || ec == asio::error::eof ||
                        ec == asio::ssl::error::stream_truncated;
    if (!closed || !reused_ || retried_ || !exchange_.bodyComplete() || exchange_.bodyLength() != 0u ||
        answer_.hasUnparsed() || !stopReason_.empty() || exchange_.headWritten())
        return false;
    exchange_.stopClientSigns();
    upstream_.close();
    released_ = false;
    retried_ = retry_ = true;
    return true;
}

// --- the client's side ---

void Http1Relay::startReader(Reading what) {
    reading_ = true;
    asio::co_spawn(executor_, readClient(what),
                   asio::bind_cancellation_slot(stopReading_.slot(), [this](std::exception_ptr) {
                       reading_ = false;
                       readerDone_.notify();
                   }));
}

asio::awaitable<void> Http1Relay::readClient(Reading what) {
    if (what == Reading::bodyThenEnd) {
        co_await sendBody();
        if (exchange_.bodyComplete() && !released_) watchClient();
        co_return;
    }
    const bool gone = co_await exchange_.watchForClientEnd();
    if (gone) clientGone();
}

// Each piece read from the client goes up framed as the client framed the
// whole (Beast's serializer writes the chunks, and the last one at the
// end). A failed write upstream ends only the body: the answer, which may
// already be under way, tells the rest.
asio::awaitable<void> Http1Relay::sendBody() {
    const std::optional<std::uint64_t> length = exchange_.bodyLength();
    const std::size_t bytes = pieceFor(length ? boost::optional<std::uint64_t>(*length) : boost::none);
    auto piece = std::make_unique_for_overwrite<char[]>(bytes);
    for (;;) {
        auto [ec, n] = co_await exchange_.readBody(asio::buffer(piece.get(), bytes));
        if (ec) {
            stop("reading the request body: " + io::errorText(ec));
            co_return;
        }
        request_->body().data = n > 0 ? piece.get() : nullptr;
        request_->body().size = n;
        request_->body().more = n > 0;
        auto [wec, w] = co_await http::async_write(upstream_, *serializer_, noThrow);
        if (wec && wec != http::error::need_buffer) co_return;
        if (n == 0) {
            bodySent_ = true;
            co_return;
        }
    }
}

// A client that leaves while the upstream has not answered yet would
// otherwise be noticed only at the first write, which may never come: its
// end cuts the upstream connection at once. The socket is watched at no
// cost; only when the client sends something (a pipelined request, or a TLS
// close ahead of its end) is it read.
void Http1Relay::watchClient() {
    exchange_.awaitClientSign([this](server::Exchange::ClientSign sign) {
        if (released_) return;
        if (sign == server::Exchange::ClientSign::gone)
            clientGone();
        else
            startReader(Reading::end);
    });
}

void Http1Relay::clientGone() {
    if (released_) return;
    clientGone_ = true;
    stop("client went away");
}

// Cuts the upstream connection: what waits on it ends at once.
void Http1Relay::stop(const std::string& reason) {
    if (stopReason_.empty()) stopReason_ = reason;
    upstream_.close();
}

// The body is sent once the upstream asks for it (100 Continue), or when it
// has not answered within the wait: the wait's end interrupts the read of
// the answer, which then lets the body go.
void Http1Relay::awaitContinue() {
    awaitingContinue_ = true;
    continueTimer_.expires_after(continueWait_);
    continueTimer_.async_wait([this, alive = alive_](error_code ec) {
        if (ec || !*alive || !awaitingContinue_) return;
        continueDue_ = true;
        upstream_.cancel();
    });
}

asio::awaitable<error_code> Http1Relay::allowBody() {
    continueDue_ = false;
    if (!awaitingContinue_) co_return error_code{};
    awaitingContinue_ = false;
    continueTimer_.cancel();
    if (exchange_.continuePending())
        if (error_code ec = co_await exchange_.writeInterim(100, {})) co_return ec;
    startReader(Reading::bodyThenEnd);
    co_return error_code{};
}

// --- the upstream's answer ---

asio::awaitable<void> Http1Relay::relayAnswer() {
    for (int interim = 0;;) {
        answer_.startAnswer();
        if (error_code ec = co_await readHead()) {
            if (interim == 0 && mayRetry(ec)) co_return;
            co_return co_await fail(failure(ec));
        }
        const unsigned status = answer_.answer().result_int();
        // Three digits below 100 are no HTTP status (RFC 9110, 15): relayed,
        // a client would take one for an informational answer or worse.
        if (status < 100)
            co_return co_await fail("answer with status " + std::to_string(status) + ", not an HTTP status");
        if (status == 101)
            co_return co_await fail("backend tried to switch protocol " +
                                    quoted(answer_.answer()[http::field::upgrade]) + " when \"\" was requested");
        if (status >= 200) co_return co_await relayFinal();
        if (++interim > maxInterimAnswers) co_return co_await fail("too many 1xx informational responses");
        auto fields = answerFields(AnswerPart::interim, answer_.answer());
        if (!fields) co_return co_await fail(fields.error());
        // A client that expects 100 Continue gets it when its body is
        // wanted, never twice.
        error_code ec = status == 100 ? co_await allowBody() : co_await exchange_.writeInterim(status, *fields);
        if (ec) {
            stop("client went away: " + io::errorText(ec));
            co_return;
        }
    }
}

asio::awaitable<void> Http1Relay::relayFinal() {
    // Answered before the body was asked for: the client is never told to
    // go on, so its body is never read (what it sends next could be its next
    // request), and the upstream, which may still wait for it, is left.
    if (awaitingContinue_) {
        awaitingContinue_ = false;
        bodyWithheld_ = true;
        continueTimer_.cancel();
    }
    bool flushEach = false;
    auto head = replyHead(answer_.answer().result_int(), answer_.answer(), out_.method == "HEAD", flushEach);
    if (!head) co_return co_await fail(head.error());
    error_code ec = co_await exchange_.writeHead(std::move(*head));
    if (!ec && flushEach) ec = co_await exchange_.flush();

    if (!answerPiece_ && !answer_.done()) {
        answerPieceBytes_ = pieceFor(answer_.bodyLeft());
        answerPiece_ = std::make_unique_for_overwrite<char[]>(answerPieceBytes_);
    }
    while (!ec && !answer_.done()) {
        answer_.bodyInto(asio::buffer(answerPiece_.get(), answerPieceBytes_));
        const error_code rec = co_await readSome();
        if (rec && rec != http::error::need_buffer) {
            if (!clientGone_)
                logReadFailure(out_, answer_.inTrailers() && stopReason_.empty()
                                         ? "malformed answer trailer: " + rec.message()
                                         : failure(rec));
            co_return;
        }
        if (answer_.done()) release();
        const std::size_t got = answer_.bodyFilled();
        if (got > 0) ec = co_await exchange_.writeBody(asio::buffer(answerPiece_.get(), got));
        if (!ec && got > 0 && flushEach) ec = co_await exchange_.flush();
    }
    if (ec) {
        // The client stopped reading: the reply is abandoned.
        stop("client went away: " + io::errorText(ec));
        co_return;
    }
    release();
    auto trailers = answer_.trailers();
    if (!trailers) {
        logReadFailure(out_, trailers.error());  // the reply is abandoned
        co_return;
    }
    co_await exchange_.finish(trailers->begin() == trailers->end() ? nullptr : &*trailers);
}

asio::awaitable<error_code> Http1Relay::readHead() {
    while (!answer_.headDone()) {
        const error_code ec = co_await readSome();
        if (ec && ec != http::error::need_buffer) co_return ec;
    }
    co_return error_code{};
}

// What Beast's read_some does, with two differences: a name or value that
// Beast's field container cannot hold fails the answer (AnswerReader) rather
// than escaping into the event loop as an exception; and the wait for a 100
// Continue may interrupt the read to let the body go.
asio::awaitable<error_code> Http1Relay::readSome() {
    for (;;) {
        if (continueDue_)
            if (error_code ec = co_await allowBody()) {
                stop("client went away: " + io::errorText(ec));
                co_return ec;
            }
        if (const error_code ec = answer_.next(); ec != http::error::need_more) co_return ec;
        const asio::mutable_buffer room = answer_.room(readBytes_);
        if (room.size() == 0) co_return http::error::buffer_overflow;
        auto [ec, n] = co_await upstream_.async_read_some(room, noThrow);
        answer_.received(n);
        if (n == room.size()) readBytes_ = std::min(2 * readBytes_, pieceBytes);
        if (ec == asio::error::operation_aborted && continueDue_ && stopReason_.empty()) continue;
        // Over TLS, an end without close_notify is an end as well, as it is
        // for curl and browsers: the answer's own framing tells whether it
        // came whole.
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return answer_.endOfStream();
        if (ec) co_return ec;
    }
}

// Back to the pool the moment the answer is complete, so that the client's
// next request finds it; only a connection left exactly at an answer's end,
// by HTTP/1.1 and with no body after a HEAD answer possible, is kept.
void Http1Relay::release() {
    if (released_) return;
    released_ = true;
    const bool reusable = answer_.done() && answer_.keepAlive() && answer_.answer().version() == 11 &&
                          out_.method != "HEAD" && bodySent_ && !bodyWithheld_ && !answer_.hasUnparsed() &&
                          stopReason_.empty();
    if (reusable)
        pool_.giveBack(std::move(upstream_));
    else
        stop("answer complete");
}

}  // namespace

asio::awaitable<bool> refuseLargeHead(server::Exchange& exchange, std::size_t bytes) {
    if (bytes <= maxUpstreamHeadBytes) co_return false;
    logging::logLine("http: request head too large to relay: " + std::to_string(bytes) +
                     " bytes as sent upstream, at most " + std::to_string(maxUpstreamHeadBytes));
    co_await exchange.reply(server::responseHead(http::status::request_header_fields_too_large), {});
    co_return true;
}

asio::awaitable<void> relayHttp1(server::Exchange& exchange, transport::ConnectionPool& pool, OutgoingRequest request,
                                 std::chrono::milliseconds expectContinueWait) {
    Http1Relay relay(exchange, pool, std::move(request), expectContinueWait, co_await asio::this_coro::executor);
    co_await relay.run();
}

}  // namespace relay
