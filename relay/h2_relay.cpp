#include "relay/h2_relay.hpp"

#include "io/error_text.hpp"
#include "io/no_throw.hpp"
#include "io/wakeup.hpp"
#include "log/log.hpp"
#include "relay/header_rules.hpp"
#include "relay/http1_relay.hpp"
#include "relay/reply.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <memory>

namespace relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;
using transport::H2Field;
using transport::H2Stream;

namespace {

// Each piece of a request body read from the client.
constexpr std::size_t pieceBytes = 64 * 1024;

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

class H2Relay {
public:
    H2Relay(server::Exchange& exchange, transport::SessionPool& sessions, transport::ConnectionPool& http1,
            OutgoingRequest out, std::string scheme, std::chrono::milliseconds continueWait,
            const asio::any_io_executor& executor)
        : exchange_(exchange),
          sessions_(sessions),
          http1_(http1),
          out_(std::move(out)),
          scheme_(std::move(scheme)),
          continueWait_(continueWait),
          executor_(executor),
          continueTimer_(executor),
          readerDone_(executor) {}
    ~H2Relay() { *alive_ = false; }

    asio::awaitable<void> run();

private:
    enum class Outcome { done, retry };
    asio::awaitable<Outcome> attempt(const std::vector<H2Field>& fields);
    asio::awaitable<Outcome> relayAnswer();
    asio::awaitable<error_code> relayHead(transport::H2Head head, int& interim, bool& stop);
    asio::awaitable<error_code> finishReply();

    // What is read from the client while the answer is written to it.
    enum class Reading { bodyThenEnd, end };
    void startReader(Reading what);
    asio::awaitable<void> readClient(Reading what);
    asio::awaitable<void> sendBody();
    void watchClient();
    void clientGone();
    void awaitContinue();
    asio::awaitable<error_code> allowBody();
    asio::awaitable<void> stopReader();
    asio::awaitable<void> fail(const std::string& description) { return badGateway(exchange_, out_, description); }
    void wake() {
        if (stream_) stream_->changed.notify();
    }

    server::Exchange& exchange_;
    transport::SessionPool& sessions_;
    transport::ConnectionPool& http1_;
    OutgoingRequest out_;
    std::string scheme_;
    std::chrono::milliseconds continueWait_;
    asio::any_io_executor executor_;
    std::shared_ptr<H2Stream> stream_;

    bool awaitingContinue_ = false;
    bool continueDue_ = false;
    asio::steady_timer continueTimer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // seen by a late timer handler

    bool reading_ = false;
    asio::cancellation_signal stopReading_;
    io::Wakeup readerDone_;
    bool bodyRead_ = false;  // a piece of the body was read from the client: it cannot go again
    bool clientGone_ = false;
    std::string bodyFailure_;

    bool headWritten_ = false;
    bool flushEach_ = false;
    std::string spare_;  // the body piece being written to the client
};

asio::awaitable<void> H2Relay::run() {
    const std::optional<std::uint64_t> bodyLength = exchange_.bodyLength();
    if (co_await refuseLargeHead(exchange_, headBytes(upstreamRequest(out_, bodyLength, RequestUse::exchange))))
        co_return;
    const std::vector<H2Field> fields = h2RequestFields(out_, scheme_, bodyLength);
    // A stream the upstream refused unanswered goes once more, on another
    // connection when that one is ending.
    for (int attempts = 0; attempts < 2; ++attempts) {
        const Outcome outcome = co_await attempt(fields);
        // Nothing of the client's side may start again behind the attempt.
        exchange_.stopClientSigns();
        co_await stopReader();
        continueTimer_.cancel();
        awaitingContinue_ = continueDue_ = false;
        if (stream_) stream_->cancel();
        if (outcome == Outcome::done) break;
        if (attempts == 1) co_await fail(stream_->failure);
    }
}

asio::awaitable<H2Relay::Outcome> H2Relay::attempt(const std::vector<H2Field>& fields) {
    auto taken = co_await sessions_.take();
    if (!taken) {
        co_await fail(taken.error());
        co_return Outcome::done;
    }
    if (!*taken) {
        // The upstream speaks HTTP/1.1.
        co_await relayHttp1(exchange_, http1_, std::move(out_), continueWait_);
        co_return Outcome::done;
    }
    const bool hasBody = !exchange_.bodyComplete();
    auto opened = (*taken)->open(fields, hasBody);
    if (!opened) {
        co_await fail(opened.error());
        co_return Outcome::done;
    }
    stream_ = std::move(*opened);
    if (!hasBody)
        watchClient();
    else if (exchange_.continuePending())
        awaitContinue();
    else
        startReader(Reading::bodyThenEnd);
    co_return co_await relayAnswer();
}

asio::awaitable<H2Relay::Outcome> H2Relay::relayAnswer() {
    const bool head = out_.method == "HEAD";
    int interim = 0;
    for (;;) {
        if (continueDue_)
            if (error_code ec = co_await allowBody()) {
                clientGone();
                co_return Outcome::done;
            }
        while (!stream_->heads.empty()) {
            transport::H2Head next = std::move(stream_->heads.front());
            stream_->heads.pop_front();
            bool stop = false;
            error_code ec = co_await relayHead(std::move(next), interim, stop);
            if (ec) clientGone();
            if (ec || stop) co_return Outcome::done;
            if (headWritten_ && head) {
                // A HEAD answer ends with its head, whatever follows it.
                co_await finishReply();
                co_return Outcome::done;
            }
        }
        if (headWritten_ && !stream_->data.empty()) {
            // Two buffers take turns, so that neither grows anew each time.
            std::string& piece = spare_;
            piece.clear();
            std::swap(piece, stream_->data);
            error_code ec = co_await exchange_.writeBody(asio::buffer(piece));
            if (!ec && flushEach_) ec = co_await exchange_.flush();
            if (ec) {
                clientGone();
                co_return Outcome::done;
            }
            stream_->consumed(piece.size());
            continue;
        }
        if (clientGone_) co_return Outcome::done;
        if (stream_->ended && headWritten_) {
            co_await finishReply();
            co_return Outcome::done;
        }
        if (!stream_->failure.empty() || stream_->ended) {
            // A body the client broke off resets the stream: that is the cause.
            const std::string why = !bodyFailure_.empty()       ? bodyFailure_
                                    : stream_->failure.empty() ? "the upstream ended the stream without an answer"
                                                               : stream_->failure;
            if (!headWritten_ && stream_->refused && !bodyRead_ && interim == 0) co_return Outcome::retry;
            if (headWritten_)
                logReadFailure(out_, why);  // the reply is abandoned
            else
                co_await fail(why);
            co_return Outcome::done;
        }
        if (!bodyFailure_.empty() && !headWritten_) {
            co_await fail(bodyFailure_);
            co_return Outcome::done;
        }
        co_await stream_->changed.wait();
    }
}

// An informational answer is relayed (100 is the client's go-ahead, and
// goes only when its body is wanted); the final head starts the reply.
asio::awaitable<error_code> H2Relay::relayHead(transport::H2Head head, int& interim, bool& stop) {
    const unsigned status = head.status;
    if (status < 100 || status > 999) {
        stop = true;
        co_await fail("answer with status " + std::to_string(status) + ", not an HTTP status");
        co_return error_code{};
    }
    if (status == 101) {
        stop = true;
        co_await fail("backend tried to switch protocol over HTTP/2");
        co_return error_code{};
    }
    if (status < 200) {
        if (++interim > maxInterimAnswers) {
            stop = true;
            co_await fail("too many 1xx informational responses");
            co_return error_code{};
        }
        auto fields = answerFields(AnswerPart::interim, head.fields);
        if (!fields) {
            stop = true;
            co_await fail(fields.error());
            co_return error_code{};
        }
        if (status == 100) co_return co_await allowBody();
        co_return co_await exchange_.writeInterim(status, *fields);
    }
    // Answered before the body was asked for: the client is never told to
    // go on, so its body is never read; the stream ends with the answer.
    if (awaitingContinue_) {
        awaitingContinue_ = false;
        continueTimer_.cancel();
    }
    auto reply = replyHead(status, head.fields, out_.method == "HEAD", flushEach_);
    if (!reply) {
        stop = true;
        co_await fail(reply.error());
        co_return error_code{};
    }
    error_code ec = co_await exchange_.writeHead(std::move(*reply));
    headWritten_ = true;
    if (!ec && flushEach_) ec = co_await exchange_.flush();
    co_return ec;
}

// The answer is complete: trailers refused as over HTTP/1.1, then the end.
asio::awaitable<error_code> H2Relay::finishReply() {
    // HTTP/2 has no Connection field: no head names fields of this hop.
    auto trailers = answerFields(AnswerPart::trailers, stream_->trailers, http::fields{});
    if (!trailers) {
        logReadFailure(out_, trailers.error());
        co_return error_code{};  // the reply is abandoned
    }
    co_return co_await exchange_.finish(trailers->begin() == trailers->end() ? nullptr : &*trailers);
}

// --- the client's side ---

void H2Relay::startReader(Reading what) {
    reading_ = true;
    asio::co_spawn(executor_, readClient(what),
                   asio::bind_cancellation_slot(stopReading_.slot(), [this](std::exception_ptr) {
                       reading_ = false;
                       readerDone_.notify();
                   }));
}

asio::awaitable<void> H2Relay::stopReader() {
    if (reading_) stopReading_.emit(asio::cancellation_type::terminal);
    while (reading_) co_await readerDone_.wait();
}

asio::awaitable<void> H2Relay::readClient(Reading what) {
    if (what == Reading::bodyThenEnd) {
        co_await sendBody();
        if (exchange_.bodyComplete()) watchClient();
        co_return;
    }
    const bool gone = co_await exchange_.watchForClientEnd();
    if (gone) clientGone();
}

// One piece at a time: the next is read from the client only when the
// stream has put the last into frames, as the upstream's window allows.
asio::awaitable<void> H2Relay::sendBody() {
    auto piece = std::make_unique_for_overwrite<char[]>(pieceBytes);
    std::shared_ptr<H2Stream> stream = stream_;
    for (;;) {
        auto [ec, n] = co_await exchange_.readBody(asio::buffer(piece.get(), pieceBytes));
        if (ec) {
            bodyFailure_ = "reading the request body: " + io::errorText(ec);
            stream->cancel();
            wake();
            co_return;
        }
        if (n == 0) {
            stream->endBody();
            co_return;
        }
        bodyRead_ = true;
        stream->sendBody(std::string(piece.get(), n));
        while (stream->bodyPending() && stream->failure.empty() && !stream->ended)
            if (co_await stream->bodyTaken.wait() == io::Wakeup::Woken::cancelled) co_return;
        if (!stream->failure.empty() || stream->ended) co_return;
    }
}

// A client that leaves while the answer is awaited resets its stream at
// once, and only its stream.
void H2Relay::watchClient() {
    exchange_.awaitClientSign([this](server::Exchange::ClientSign sign) {
        if (sign == server::Exchange::ClientSign::gone)
            clientGone();
        else
            startReader(Reading::end);
    });
}

void H2Relay::clientGone() {
    clientGone_ = true;
    if (stream_) stream_->cancel();
    wake();
}

void H2Relay::awaitContinue() {
    awaitingContinue_ = true;
    continueTimer_.expires_after(continueWait_);
    continueTimer_.async_wait([this, alive = alive_](error_code ec) {
        if (ec || !*alive || !awaitingContinue_) return;
        continueDue_ = true;
        wake();
    });
}

asio::awaitable<error_code> H2Relay::allowBody() {
    continueDue_ = false;
    if (!awaitingContinue_) co_return error_code{};
    awaitingContinue_ = false;
    continueTimer_.cancel();
    if (exchange_.continuePending())
        if (error_code ec = co_await exchange_.writeInterim(100, {})) co_return ec;
    startReader(Reading::bodyThenEnd);
    co_return error_code{};
}

}  // namespace

std::vector<H2Field> h2RequestFields(const OutgoingRequest& out, const std::string& scheme,
                                     std::optional<std::uint64_t> bodyLength) {
    UpstreamFields up = upstreamFields(out, bodyLength, RequestUse::exchange);
    std::vector<H2Field> fields;
    fields.push_back({":method", out.method});
    fields.push_back({":scheme", scheme});
    fields.push_back({":authority", std::move(up.host)});
    fields.push_back({":path", requestTarget(out)});
    for (const auto& field : up.fields) fields.push_back({lower(field.name_string()), std::string(field.value())});
    if (up.contentLength) fields.push_back({"content-length", std::to_string(*up.contentLength)});
    return fields;
}

asio::awaitable<void> relayHttp2(server::Exchange& exchange, transport::SessionPool& sessions,
                                 transport::ConnectionPool& http1, OutgoingRequest request, std::string scheme,
                                 std::chrono::milliseconds expectContinueWait) {
    H2Relay relay(exchange, sessions, http1, std::move(request), std::move(scheme), expectContinueWait,
                  co_await asio::this_coro::executor);
    co_await relay.run();
}

}  // namespace relay
