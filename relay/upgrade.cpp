/*
 * Relays a request that asks for a protocol switch over an HTTP/1.1 connection leased for it
 * alone. The request goes up whole, body included, before any of the answer is read. ReplySteps
 * then judges the heads: a 101 for the protocol asked for leads to tunnel(), which copies bytes
 * both ways, and any other final answer is relayed as an ordinary reply. run() leases the
 * connection, and relay() returns to it on success and on failure alike, so the connection is
 * released in one place.
 */
#include "relay/upgrade.hpp"

#include "http/head_text.hpp"
#include "http/text.hpp"
#include "io/error_text.hpp"
#include "io/no_throw.hpp"
#include "relay/answer_reader.hpp"
#include "relay/header_rules.hpp"
#include "relay/reply.hpp"
#include "relay/reply_steps.hpp"
#include "transport/upstream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <optional>
#include <vector>

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using io::noThrow;

namespace {

constexpr std::size_t copyBufferBytes = 32 * 1024;

using Request = http::request<http::buffer_body>;

class UpgradeRelay {
public:
    // The request is held by reference and the protocol as a view, so the caller's objects must
    // outlast the relay. steps_ and answer_ are built from exchange_ and out_, which therefore
    // have to stay declared before them.
    UpgradeRelay(server::Exchange& exchange, transport::Upstream& upstream, const OutgoingRequest& out,
                 std::string_view protocol)
        : exchange_(exchange),
          upstream_(upstream),
          out_(out),
          protocol_(protocol),
          steps_(exchange_, out_),
          answer_(out_.method == "HEAD") {}

    asio::awaitable<void> run();

private:
    asio::awaitable<void> relay(Request& request);
    asio::awaitable<error_code> sendRequest(Request& request);
    asio::awaitable<void> relayAnswer();
    asio::awaitable<Step> relayInterims();
    asio::awaitable<void> switchProtocols();
    asio::awaitable<Step> relayBody();
    asio::awaitable<void> tunnel();
    asio::awaitable<void> fail(const std::string& description) { return badGateway(exchange_, out_, description); }

    server::Exchange& exchange_;
    transport::Upstream& upstream_;
    std::optional<transport::ConnectionLease> lease_;  // a connection of its own, never shared
    const OutgoingRequest& out_;
    std::string_view protocol_;
    ReplySteps steps_;
    AnswerReader answer_;
};

asio::awaitable<void> UpgradeRelay::run() {
    Request request = upstreamRequest(out_, exchange_.bodyLength(), RequestUse::upgrade);
    // Measured before the lease, so that a head too long to send takes no connection.
    const bool refused = co_await refuseLargeHead(exchange_, headBytes(request.base()));
    if (refused) co_return;
    auto leased = co_await upstream_.lease(transport::Purpose::upgrade);
    if (!leased) co_return co_await fail(leased.error());
    // std::get throws on the other kind of lease, so this relies on Purpose::upgrade yielding a
    // connection and not an HTTP/2 stream.
    lease_.emplace(std::move(std::get<transport::ConnectionLease>(*leased)));
    co_await relay(request);
    upstream_.release(std::move(*lease_), {});
}

asio::awaitable<void> UpgradeRelay::relay(Request& request) {
    const error_code sent = co_await sendRequest(request);
    // The error may come from either side: sendRequest() returns a failed read of the client's
    // body as well as a failed write to the upstream.
    if (sent) co_return co_await fail("sending the request: " + transport::failureText(sent));
    co_await relayAnswer();
}

// The head, then the body as the client sends it: Beast's serializer frames
// each piece (by length, or as chunks with the last chunk at the end).
asio::awaitable<error_code> UpgradeRelay::sendRequest(Request& request) {
    http::request_serializer<http::buffer_body> serializer(request);
    // The head is taken out of the same serializer that later writes the body, so the serializer
    // goes on from where the head ended.
    const std::string head = httpcore::takeHeadText(serializer);
    const auto [headError, headBytes] = co_await asio::async_write(lease_->stream, asio::buffer(head), noThrow);
    if (headError) co_return headError;
    std::vector<char> buffer(copyBufferBytes);
    bool more = !exchange_.bodyComplete();
    // The loop runs at least once, even without a body, because the serializer needs a pass with
    // `more` false to finish. A chunked body of 10 bytes read in one go takes two passes: the
    // first writes the chunk of 10, the second reads 0 bytes and writes the last chunk.
    do {
        // Cleared on each pass, so that the closing pass offers no bytes and does not point at the
        // previous piece.
        request.body().data = nullptr;
        request.body().more = false;
        if (more) {
            auto [ec, n] = co_await exchange_.readBody(asio::buffer(buffer));
            if (ec) co_return ec;
            more = n > 0;
            request.body().data = n > 0 ? buffer.data() : nullptr;
            request.body().size = n;
            request.body().more = more;
        }
        auto [ec, n] = co_await http::async_write(lease_->stream, serializer, noThrow);
        // need_buffer is how Beast says that the piece is used up and it wants the next one, so it
        // is no failure.
        if (ec && ec != http::error::need_buffer) co_return ec;
    } while (more);
    co_return error_code{};
}

// The interims, then the switch, or the head, the body and the end of an
// answer that does not switch, as over HTTP/1.1.
asio::awaitable<void> UpgradeRelay::relayAnswer() {
    Step step = co_await relayInterims();
    if (step == Step::switching) co_return co_await switchProtocols();
    // Each stage runs only if the one before it ended well. After stopped or clientGone the
    // remaining tests all fail and nothing more is written.
    if (step == Step::final) step = co_await steps_.head(answer_.answer().result_int(), answer_.answer());
    if (step == Step::next) step = co_await relayBody();
    if (step == Step::next) co_await steps_.end(answer_.trailers(), answer_.answer());
}

asio::awaitable<Step> UpgradeRelay::relayInterims() {
    Step step = Step::next;
    while (step == Step::next) {
        // One reader serves all the heads of the exchange, so it is made ready for a new answer
        // before each of them.
        answer_.startAnswer();
        const error_code ec = co_await readHead(lease_->stream, answer_);
        // No final head has been written at this point, so a failed read can still be answered
        // with 502.
        if (ec) co_return co_await steps_.refuse(describe(ec));
        step = co_await steps_.interim(answer_.answer().result_int(), answer_.answer());
        // The body went up whole before the answer was read: a 100 asks
        // for nothing more.
        if (step == Step::goAhead) step = Step::next;
    }
    co_return step;
}

// A 101 for the protocol asked for hands both connections to the tunnel;
// its head keeps the protocol it switches to.
asio::awaitable<void> UpgradeRelay::switchProtocols() {
    std::string_view answered = answer_.answer()[http::field::upgrade];
    // Protocol names are compared without regard to case: "WebSocket" answers a request for
    // "websocket". A 101 with no Upgrade field compares as an empty name and is refused.
    if (!httpcore::equalsIgnoringCase(answered, protocol_))
        co_return co_await fail("backend tried to switch protocol " + httpcore::quoted(answered) + " when " +
                                httpcore::quoted(protocol_) + " was requested");
    auto fields = answerFields(AnswerPart::switching, answer_.answer());
    if (!fields) co_return co_await fail(fields.error());
    auto reply = server::responseHead(http::status::switching_protocols);
    // The client's connection switches: that is this hop's Connection.
    reply.set(http::field::connection, "Upgrade");
    // insert() adds a line where set() would replace one, so a field that occurs twice, such as
    // Set-Cookie, keeps both values.
    for (const auto& field : *fields) reply.insert(field.name_string(), field.value());
    error_code ec = co_await exchange_.writeHead(std::move(reply));
    // The head may be held back to leave with body bytes, but a switched connection has no body.
    // The tunnel writes straight to the client's stream, so the head has to be out before it
    // starts.
    if (!ec) ec = co_await exchange_.flush();
    if (!ec) co_await tunnel();
}

asio::awaitable<Step> UpgradeRelay::relayBody() {
    const auto [step, failed] = co_await relayHttp1Body(
        answer_, steps_, [this] { return readSome(lease_->stream, answer_, &steps_); }, [] {});
    if (!failed) co_return step;
    // Trailers are read after the body by the same reader, so its state tells which of the two the
    // error belongs to.
    const std::string why = answer_.inTrailers() ? "malformed answer trailer: " + failed.message() : describe(failed);
    co_return co_await steps_.bodyFailed(why);
}

// Bytes both ways until either side closes; whatever either side sent ahead
// of the switch goes first.
asio::awaitable<void> UpgradeRelay::tunnel() {
    server::TlsStream& client = exchange_.takeOver();
    beast::flat_buffer& fromClient = exchange_.pendingInput();
    // These bytes were read together with the request and now sit in a buffer. The copy loops
    // below read only from the streams and would never see them.
    if (fromClient.size() > 0) {
        auto [ec, n] = co_await asio::async_write(lease_->stream, fromClient.data(), noThrow);
        if (ec) co_return;
        fromClient.consume(n);
    }
    // The upstream's first bytes may have arrived in the same read as its 101; they wait unparsed
    // in the answer reader.
    if (answer_.hasUnparsed()) {
        auto [ec, n] = co_await asio::async_write(client, answer_.unparsed(), noThrow);
        if (ec) co_return;
    }
    // Each direction gets a buffer of its own and reads again only after its last write is done,
    // so a slow receiver holds back the sender.
    auto copy = [](auto& from, auto& to) -> asio::awaitable<void> {
        std::vector<char> buffer(copyBufferBytes);
        for (;;) {
            auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), noThrow);
            if (rec) co_return;
            auto [wec, w] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), noThrow);
            if (wec) co_return;
        }
    };
    // Either side closing ends both directions.
    using namespace asio::experimental::awaitable_operators;
    // The || operator finishes with the first copy to return and cancels the other, so there is no
    // half-closed state: once one side ends, bytes still on their way in the other direction are
    // not waited for. run() then releases the upstream connection.
    co_await (copy(client, lease_->stream) || copy(lease_->stream, client));
}

}  // namespace

asio::awaitable<void> relayUpgrade(server::Exchange& exchange, transport::Upstream& upstream,
                                   const OutgoingRequest& request, std::string_view protocol) {
    // The relay lives in this coroutine's frame until run() has finished, so its own coroutines
    // can refer to it freely.
    UpgradeRelay relay(exchange, upstream, request, protocol);
    co_await relay.run();
}

}  // namespace relay
