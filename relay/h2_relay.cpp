#include "relay/h2_relay.hpp"

#include "io/error_text.hpp"
#include "io/wakeup.hpp"
#include "log/log.hpp"
#include "relay/answer_reader.hpp"
#include "relay/client_side.hpp"
#include "relay/reply.hpp"
#include "relay/reply_steps.hpp"

#include <boost/asio/this_coro.hpp>

#include <cctype>
#include <memory>

namespace relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;
using transport::H2Field;
using transport::H2Stream;

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

class H2Relay {
public:
    H2Relay(const Attempt& attempt, transport::StreamLease lease, const asio::any_io_executor& executor)
        : exchange_(attempt.exchange),
          owner_(attempt.upstream),
          out_(attempt.request),
          resent_(attempt.resent),
          lease_(std::move(lease)),
          steps_(exchange_, out_),
          client_(exchange_, executor, attempt.continueWait,
                  {[this] { return sendBody(); }, [this] { clientGone(); }, [this] { wake(); }}) {}

    asio::awaitable<bool> run();

private:
    asio::awaitable<void> attempt(const std::vector<H2Field>& fields);
    asio::awaitable<void> sendBody();
    asio::awaitable<Step> releaseBody();
    void clientGone();
    void wake() {
        if (stream_) stream_->changed().notify();
    }

    // --- the answer, step by step ---
    asio::awaitable<void> relayAnswer();
    asio::awaitable<Step> relayInterims();
    asio::awaitable<Step> beforeTheHead();
    asio::awaitable<Step> takeHead();
    asio::awaitable<Step> unanswered();
    asio::awaitable<Step> relayHead();
    asio::awaitable<Step> relayBody();
    asio::awaitable<Step> nextPiece();
    bool bodyComplete() const { return stream_->ended() && !stream_->hasData() && !clientGone_; }
    asio::awaitable<Step> writePiece();
    std::string brokenBecause() const;
    asio::awaitable<void> fail(const std::string& description) { return badGateway(exchange_, out_, description); }

    server::Exchange& exchange_;
    transport::Upstream& owner_;
    const OutgoingRequest& out_;
    const bool resent_;  // an attempt before this one got no answer
    transport::StreamLease lease_;
    std::shared_ptr<H2Stream>& stream_ = lease_.stream;
    ReplySteps steps_;
    ClientSide client_;

    bool bodyRead_ = false;  // a piece of the body was read from the client: it cannot go again
    bool clientGone_ = false;
    std::string bodyFailure_;
    bool retry_ = false;

    transport::H2Head final_;  // the final head, once it came
    std::string spare_;        // the body piece being written to the client
};

// True when the request is to go again, over another lease: the upstream
// did nothing with it.
asio::awaitable<bool> H2Relay::run() {
    const std::vector<H2Field> fields = h2RequestFields(out_, owner_.scheme(), exchange_.bodyLength());
    const bool refused = co_await refuseLargeHead(exchange_, headBytes(fields));
    if (!refused) co_await attempt(fields);
    // Nothing of the client's side runs on behind an attempt.
    co_await client_.stop();
    owner_.release(std::move(lease_));
    co_return retry_;
}

asio::awaitable<void> H2Relay::attempt(const std::vector<H2Field>& fields) {
    auto opened = lease_.session->open(fields, !exchange_.bodyComplete());
    if (!opened) co_return co_await fail(opened.error());
    stream_ = std::move(*opened);
    client_.begin();
    co_await relayAnswer();
}

// --- the upstream's answer ---

// The interims, the head, the body (none after a HEAD: the answer ends
// with its head, whatever follows it), the end: each step runs when the one
// before it let the answer go on.
asio::awaitable<void> H2Relay::relayAnswer() {
    Step step = co_await relayInterims();
    if (step == Step::final) step = co_await relayHead();
    if (step == Step::next && out_.method != "HEAD") step = co_await relayBody();
    if (step == Step::next) co_await steps_.end(stream_->trailers(), final_.fields);
    if (step == Step::clientGone) clientGone();
}

asio::awaitable<Step> H2Relay::relayInterims() {
    Step step = Step::next;
    while (step == Step::next) step = co_await beforeTheHead();
    co_return step;
}

// What comes next before the final head, one thing at a time: the wait for
// 100 Continue over, a head, the client gone, the stream ended or failed
// unanswered; else the stream's next news is awaited.
asio::awaitable<Step> H2Relay::beforeTheHead() {
    if (client_.continueDue()) co_return co_await releaseBody();
    if (stream_->hasHead()) co_return co_await takeHead();
    if (clientGone_) co_return Step::stopped;
    if (!stream_->failure().empty() || stream_->ended() || !bodyFailure_.empty()) co_return co_await unanswered();
    co_await stream_->changed().wait();
    co_return Step::next;
}

asio::awaitable<Step> H2Relay::takeHead() {
    transport::H2Head head = stream_->takeHead();
    Step step = co_await steps_.interim(head.status, head.fields);
    if (step == Step::goAhead) step = co_await releaseBody();
    if (step == Step::switching) step = co_await steps_.refuse("backend tried to switch protocol over HTTP/2");
    if (step == Step::final) final_ = std::move(head);
    co_return step;
}

// A request the upstream certainly did nothing with (never sent, or
// refused unprocessed) may go again, under the resend rule; anything else
// gets 502.
asio::awaitable<Step> H2Relay::unanswered() {
    const bool untouched = !stream_->failure().empty() && steps_.interims() == 0;
    const transport::ResendCase resend{
        .method = out_.method,
        .what = untouched ? stream_->unanswered() : transport::Unanswered::otherwise,
        .bodyRead = bodyRead_,
        .resent = resent_,
    };
    if (owner_.resend(resend)) {
        retry_ = true;
        co_return Step::stopped;
    }
    co_return co_await steps_.refuse(brokenBecause());
}

// A body the client broke off resets the stream: that is the cause.
std::string H2Relay::brokenBecause() const {
    if (!bodyFailure_.empty()) return bodyFailure_;
    if (!stream_->failure().empty()) return stream_->failure();
    return "the upstream ended the stream without an answer";
}

asio::awaitable<Step> H2Relay::relayHead() {
    // Answered before the body was asked for: the client is never told to
    // go on, so its body is never read; the stream ends with the answer.
    client_.withholdBody();
    co_return co_await steps_.head(final_.status, final_.fields);
}

asio::awaitable<Step> H2Relay::relayBody() {
    Step step = Step::next;
    while (step == Step::next && !bodyComplete()) step = co_await nextPiece();
    co_return step;
}

// What comes next of the body, one thing at a time: a piece, the client
// gone, the stream broken off (502, or the reply abandoned); else the stream's
// next news is awaited.
asio::awaitable<Step> H2Relay::nextPiece() {
    if (stream_->hasData()) co_return co_await writePiece();
    if (clientGone_) co_return Step::stopped;
    if (!stream_->failure().empty()) co_return co_await steps_.bodyFailed(brokenBecause());
    if (steps_.holdsHead()) co_await steps_.sendHeldHead();
    co_await stream_->changed().wait();
    co_return Step::next;
}

// Two buffers take turns, so that neither grows anew each time.
asio::awaitable<Step> H2Relay::writePiece() {
    stream_->takeData(spare_);
    const Step step = co_await steps_.body(asio::buffer(spare_));
    if (step == Step::next) stream_->consumed(spare_.size());
    co_return step;
}

// --- the client's side ---

// One piece at a time: the next is read from the client only when the
// stream has put the last into frames, as the upstream's window allows.
asio::awaitable<void> H2Relay::sendBody() {
    auto piece = std::make_unique_for_overwrite<char[]>(maxPieceBytes);
    std::shared_ptr<H2Stream> stream = stream_;
    for (;;) {
        auto [ec, n] = co_await exchange_.readBody(asio::buffer(piece.get(), maxPieceBytes));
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
        while (stream->bodyPending() && stream->failure().empty() && !stream->ended()) {
            const io::Wakeup::Woken woken = co_await stream->bodyTaken().wait();
            if (woken == io::Wakeup::Woken::cancelled) co_return;
        }
        if (!stream->failure().empty() || stream->ended()) co_return;
    }
}

// The released body: the upstream asked for it (100 Continue), or its wait
// is over.
asio::awaitable<Step> H2Relay::releaseBody() {
    const error_code ec = co_await client_.releaseBody();
    co_return ec ? Step::clientGone : Step::next;
}

// A client that leaves while the answer is awaited resets its stream at
// once, and only its stream.
void H2Relay::clientGone() {
    clientGone_ = true;
    if (stream_) stream_->cancel();
    wake();
}

}  // namespace

std::vector<H2Field> h2RequestFields(const OutgoingRequest& out, std::string_view scheme,
                                     std::optional<std::uint64_t> bodyLength) {
    UpstreamFields up = upstreamFields(out, bodyLength, RequestUse::exchange);
    std::vector<H2Field> fields;
    fields.push_back({":method", out.method});
    fields.push_back({":scheme", std::string(scheme)});
    fields.push_back({":authority", std::string(up.host)});
    fields.push_back({":path", requestTarget(out)});
    for (const auto& field : up.fields) fields.push_back({lower(field.name), std::string(field.value)});
    if (up.contentLength) fields.push_back({"content-length", std::to_string(*up.contentLength)});
    return fields;
}

// As the fields would read in an HTTP/1.1 head ("name: value" and a line
// end each), the measure the bound on what goes up is in.
std::size_t headBytes(const std::vector<H2Field>& fields) {
    std::size_t bytes = 2;
    for (const auto& field : fields) bytes += field.name.size() + field.value.size() + 4;
    return bytes;
}

asio::awaitable<bool> relayHttp2(const Attempt& attempt, transport::StreamLease lease) {
    H2Relay relay(attempt, std::move(lease), co_await asio::this_coro::executor);
    co_return co_await relay.run();
}

}  // namespace relay
