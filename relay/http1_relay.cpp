#include "relay/http1_relay.hpp"

#include "http/head_text.hpp"
#include "http/text.hpp"
#include "io/error_text.hpp"
#include "io/no_throw.hpp"
#include "log/log.hpp"
#include "relay/answer_reader.hpp"
#include "relay/client_side.hpp"
#include "relay/header_rules.hpp"
#include "relay/reply.hpp"
#include "relay/reply_steps.hpp"
#include "transport/upstream.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <memory>
#include <optional>

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using io::noThrow;

namespace {

using Request = http::request<http::buffer_body>;

class Http1Relay {
public:
    Http1Relay(const Attempt& attempt, transport::ConnectionLease lease, const asio::any_io_executor& executor)
        : exchange_(attempt.exchange),
          owner_(attempt.upstream),
          out_(attempt.request),
          resent_(attempt.resent),
          lease_(std::move(lease)),
          steps_(exchange_, out_),
          client_(exchange_, executor, attempt.continueWait,
                  {[this] { return sendBody(); },
                   [this] {
                       clientGone_ = true;
                       stop("client went away");
                   },
                   [this] { upstream_.cancel(); }}),
          answer_(out_.method == "HEAD") {}

    asio::awaitable<bool> run();

private:
    // --- the request ---
    asio::awaitable<bool> prepare();
    asio::awaitable<void> attempt();
    asio::awaitable<error_code> sendHead();
    bool mayRetry(const error_code& ec);
    asio::awaitable<void> sendBody();
    asio::awaitable<error_code> releaseBody();

    // --- the answer, step by step ---
    asio::awaitable<void> relayAnswer();
    asio::awaitable<Step> relayInterims();
    asio::awaitable<Step> headFailed(const error_code& ec);
    asio::awaitable<Step> relayHead();
    asio::awaitable<Step> relayBody();
    asio::awaitable<Step> bodyFailed(const error_code& ec);
    asio::awaitable<void> relayEnd();
    asio::awaitable<error_code> readHead();
    asio::awaitable<error_code> readSome();

    void stop(const std::string& reason);
    void release();
    void releaseUnfinished();
    asio::awaitable<void> fail(const std::string& description) { return badGateway(exchange_, out_, description); }
    std::string failure(const error_code& ec) const { return stopReason_.empty() ? describe(ec) : stopReason_; }

    server::Exchange& exchange_;
    transport::Upstream& owner_;
    const OutgoingRequest& out_;
    const bool resent_;  // an attempt before this one got no answer
    transport::ConnectionLease lease_;
    transport::UpstreamStream& upstream_ = lease_.stream;
    std::optional<Request> request_;
    std::optional<http::request_serializer<http::buffer_body>> serializer_;
    ReplySteps steps_;
    ClientSide client_;

    // The request body: all of it sent, or withheld (the answer came before
    // the upstream asked for it).
    bool bodySent_ = false;
    bool bodyWithheld_ = false;
    bool clientGone_ = false;

    bool sent_ = false;  // the request head went, or was tried
    bool retry_ = false;
    std::string stopReason_;  // why the upstream connection was cut
    bool released_ = false;   // the lease ended
    AnswerReader answer_;
};

// True when the request is to go again, over another lease.
asio::awaitable<bool> Http1Relay::run() {
    const bool prepared = co_await prepare();
    if (prepared) co_await attempt();
    // Nothing of the client's side runs on behind an attempt.
    co_await client_.stop();
    releaseUnfinished();
    co_return retry_;
}

// The request as it goes up (in absolute form to an HTTP proxy); false
// when it was refused instead.
asio::awaitable<bool> Http1Relay::prepare() {
    request_.emplace(upstreamRequest(out_, exchange_.bodyLength(), RequestUse::exchange));
    if (const transport::HttpProxy* proxy = owner_.route().forwardingProxy()) {
        auto target = absoluteTarget(out_);
        if (!target) {
            co_await fail("invalid upstream host " + httpcore::quoted(out_.host));
            co_return false;
        }
        request_->target(*target);
        if (!proxy->authorization.empty()) request_->set(http::field::proxy_authorization, proxy->authorization);
    }
    const bool refused = co_await refuseLargeHead(exchange_, headBytes(request_->base()));
    co_return !refused;
}

asio::awaitable<void> Http1Relay::attempt() {
    sent_ = true;
    const error_code ec = co_await sendHead();
    if (ec && mayRetry(ec)) co_return;
    if (ec) co_return co_await fail("sending the request: " + transport::failureText(ec));
    bodySent_ = exchange_.bodyComplete();
    client_.begin();
    co_await relayAnswer();
}

// The head goes out at once where the connection takes it; the body, if
// any, follows through the serializer.
asio::awaitable<error_code> Http1Relay::sendHead() {
    request_->body().data = nullptr;
    request_->body().more = !exchange_.bodyComplete();
    serializer_.emplace(*request_);
    const std::string head = httpcore::takeHeadText(*serializer_);
    error_code ec;
    const std::size_t sent = upstream_.writeNow(asio::buffer(head), ec);
    if (!ec && sent < head.size())
        std::tie(ec, std::ignore) = co_await asio::async_write(upstream_, asio::buffer(head) + sent, noThrow);
    co_return ec;
}

// An idle connection the upstream closed just as it was taken, or whose
// path went silent while it was idle, fails before any answer: the request may go again on a new connection, under the
// upstream's resend rule. A body streams with its attempt and cannot go
// twice.
bool Http1Relay::mayRetry(const error_code& ec) {
    const bool closed = ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
                        ec == asio::error::broken_pipe || ec == asio::error::eof ||
                        ec == asio::ssl::error::stream_truncated || ec == asio::error::timed_out;
    const bool cutOff =
        closed && lease_.reused && !answer_.receivedAny() && stopReason_.empty() && !exchange_.headWritten();
    const transport::ResendCase resend{
        .method = out_.method,
        .what = cutOff ? transport::Unanswered::cutOff : transport::Unanswered::otherwise,
        .bodyRead = exchange_.bodyLength() != 0u,
        .resent = resent_,
    };
    retry_ = owner_.resend(resend);
    return retry_;
}

// Each piece read from the client goes up framed as the client framed the
// whole (Beast's serializer writes the chunks, and the last one at the
// end). A failed write upstream ends only the body: the answer, which may
// already be under way, tells the rest.
asio::awaitable<void> Http1Relay::sendBody() {
    const std::size_t bytes = pieceFor(exchange_.bodyLength());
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

// The released body: the upstream asked for it (100 Continue), or its wait
// is over. A client that cannot be told to go on is gone.
asio::awaitable<error_code> Http1Relay::releaseBody() {
    const error_code ec = co_await client_.releaseBody();
    if (ec) stop("client went away: " + io::errorText(ec));
    co_return ec;
}

// --- the upstream's answer ---

// The interims, the head, the body, the end: each step runs when the one
// before it let the answer go on.
asio::awaitable<void> Http1Relay::relayAnswer() {
    Step step = co_await relayInterims();
    if (step == Step::final) step = co_await relayHead();
    if (step == Step::next) step = co_await relayBody();
    if (step == Step::next) co_await relayEnd();
    // The client stopped reading: the reply is abandoned.
    if (step == Step::clientGone) stop("client went away: " + io::errorText(steps_.clientFailure()));
}

asio::awaitable<Step> Http1Relay::relayInterims() {
    Step step = Step::next;
    while (step == Step::next) {
        answer_.startAnswer();
        const error_code ec = co_await readHead();
        if (ec) co_return co_await headFailed(ec);
        step = co_await steps_.interim(answer_.answer().result_int(), answer_.answer());
        if (step == Step::goAhead) {
            const error_code released = co_await releaseBody();
            step = released ? Step::stopped : Step::next;
        }
    }
    if (step == Step::switching)
        co_return co_await steps_.refuse("backend tried to switch protocol " +
                                         httpcore::quoted(answer_.answer()[http::field::upgrade]) +
                                         " when \"\" was requested");
    co_return step;
}

asio::awaitable<Step> Http1Relay::headFailed(const error_code& ec) {
    if (steps_.interims() == 0 && mayRetry(ec)) co_return Step::stopped;
    co_return co_await steps_.refuse(failure(ec));
}

asio::awaitable<Step> Http1Relay::relayHead() {
    // Answered before the body was asked for: the client is never told to
    // go on, so its body is never read (what it sends next could be its next
    // request), and the upstream, which may still wait for it, is left.
    if (client_.withholdBody()) bodyWithheld_ = true;
    co_return co_await steps_.head(answer_.answer().result_int(), answer_.answer());
}

// Back to the pool the moment the answer is complete.
asio::awaitable<Step> Http1Relay::relayBody() {
    const auto [step, failed] = co_await relayHttp1Body(
        answer_, steps_, [this] { return readSome(); }, [this] { release(); });
    if (failed) co_return co_await bodyFailed(failed);
    co_return step;
}

// The answer broke off: 502 while nothing of the reply has left, else the
// reply is abandoned.
asio::awaitable<Step> Http1Relay::bodyFailed(const error_code& ec) {
    if (clientGone_) co_return Step::stopped;
    // Made apart: a temporary in a co_await's operand is not safe with every
    // compiler.
    const std::string why =
        answer_.inTrailers() && stopReason_.empty() ? "malformed answer trailer: " + ec.message() : failure(ec);
    co_return co_await steps_.bodyFailed(why);
}

asio::awaitable<void> Http1Relay::relayEnd() {
    release();
    co_await steps_.end(answer_.trailers(), answer_.answer());
}

asio::awaitable<error_code> Http1Relay::readHead() {
    error_code ec;
    while (!answer_.headDone() && (!ec || ec == http::error::need_buffer)) ec = co_await readSome();
    co_return ec == http::error::need_buffer ? error_code{} : ec;
}

// The answer's next part (relay::readSome); the wait for 100 Continue may
// cut a read short to let the body go.
asio::awaitable<error_code> Http1Relay::readSome() {
    for (;;) {
        if (client_.continueDue()) {
            const error_code released = co_await releaseBody();
            if (released) co_return released;
        }
        const error_code ec = co_await relay::readSome(upstream_, answer_, &steps_);
        const bool cutForTheBody = ec == asio::error::operation_aborted && client_.continueDue() && stopReason_.empty();
        if (!cutForTheBody) co_return ec;
    }
}

// Cuts the upstream connection: what waits on it ends at once.
void Http1Relay::stop(const std::string& reason) {
    if (stopReason_.empty()) stopReason_ = reason;
    upstream_.close();
}

// The answer is complete: the connection goes back the moment it is, so
// that the client's next request finds it; the upstream's owner decides
// whether it is kept. What the client does from here on is its next
// request's business.
void Http1Relay::release() {
    if (released_) return;
    released_ = true;
    client_.settle();
    const transport::Ending ending{
        .answerComplete = answer_.done(),
        .keepAlive = answer_.keepAlive(),
        .http11 = answer_.answer().version() == 11,
        .headRequest = out_.method == "HEAD",
        .requestComplete = bodySent_ && !bodyWithheld_,
        .unreadBytes = answer_.hasUnparsed(),
        .cut = !stopReason_.empty(),
    };
    const std::string_view notKept = owner_.release(std::move(lease_), ending);
    if (!notKept.empty() && stopReason_.empty()) stopReason_ = "answer complete";
}

// The attempt ended before its answer did (or never sent its request): the
// connection goes back only when nothing went on it.
void Http1Relay::releaseUnfinished() {
    if (released_) return;
    released_ = true;
    owner_.release(std::move(lease_), transport::Ending{.used = sent_});
}

}  // namespace

asio::awaitable<bool> relayHttp1(const Attempt& attempt, transport::ConnectionLease lease) {
    Http1Relay relay(attempt, std::move(lease), co_await asio::this_coro::executor);
    co_return co_await relay.run();
}

}  // namespace relay
