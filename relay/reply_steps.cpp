/*
 * Turns the parts of an upstream answer into writes on the client's exchange, and each outcome
 * into a Step that tells the caller how to go on. A caller runs interim() for each head until the
 * final one, then head(), body() for each piece, and end(). The flush choice that head() gets from
 * replyHead steers the body() calls after it. Refusals go through badGateway, and a failed write
 * is kept in clientFailure_.
 */
#include "relay/reply_steps.hpp"

#include "relay/reply.hpp"

namespace relay {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

ReplySteps::ReplySteps(server::Exchange& exchange, const OutgoingRequest& sent) : exchange_(exchange), sent_(sent) {}

Step ReplySteps::wrote(const error_code& ec) {
    if (!ec) return Step::next;
    clientFailure_ = ec;
    return Step::clientGone;
}

asio::awaitable<Step> ReplySteps::interim(unsigned status, const Fields& fields) {
    // Three digits below 100 are no HTTP status (RFC 9110, 15): relayed, a
    // client would take one for an informational answer or worse.
    if (status < 100 || status > 999)
        co_return co_await refuse("answer with status " + std::to_string(status) + ", not an HTTP status");
    // A 101 or a final status leaves before the count below, while a 100 is counted and has its
    // fields checked before it becomes goAhead.
    if (status == 101) co_return Step::switching;
    if (status >= 200) co_return Step::final;
    if (++interims_ > maxInterimAnswers) co_return co_await refuse("too many 1xx informational responses");
    auto passed = answerFields(AnswerPart::interim, fields);
    if (!passed) co_return co_await refuse(passed.error());
    if (status == 100) co_return Step::goAhead;
    const error_code ec = co_await exchange_.writeInterim(status, *passed);
    co_return wrote(ec);
}

asio::awaitable<Step> ReplySteps::head(unsigned status, const Fields& fields) {
    auto reply = replyHead(status, fields, sent_.method == "HEAD", flushEach_);
    if (!reply) co_return co_await refuse(reply.error());
    error_code ec = co_await exchange_.writeHead(std::move(*reply));
    // writeHead may hold the head back, so a stream that needs prompt delivery is flushed here:
    // its first event may be minutes away.
    if (!ec && flushEach_) ec = co_await exchange_.flush();
    co_return wrote(ec);
}

asio::awaitable<void> ReplySteps::sendHeldHead() { co_await exchange_.flush(); }

asio::awaitable<Step> ReplySteps::body(asio::const_buffer piece) {
    error_code ec = co_await exchange_.writeBody(piece);
    if (!ec && flushEach_) ec = co_await exchange_.flush();
    co_return wrote(ec);
}

asio::awaitable<void> ReplySteps::end(const Fields& trailers, const Fields& head) {
    auto passed = answerFields(AnswerPart::trailers, trailers, head);
    if (!passed) {
        co_await bodyFailed(passed.error());
        co_return;
    }
    co_await exchange_.finish(passed->begin() == passed->end() ? nullptr : &*passed);
}

asio::awaitable<Step> ReplySteps::bodyFailed(const std::string& description) {
    // A head still held back can give way to a 502. One that has left cannot, so the failure is
    // logged and the exchange stays unfinished.
    if (!exchange_.headSent()) co_return co_await refuse(description);
    logReadFailure(sent_, description);
    co_return Step::stopped;
}

asio::awaitable<Step> ReplySteps::refuse(const std::string& description) {
    co_await badGateway(exchange_, sent_, description);
    co_return Step::stopped;
}

}  // namespace relay
