/*
 * Relays one exchange through an UpstreamTransfer with two activities running side by side.
 * relayAnswer() polls the transfer and writes interims, head, body and trailers to the client.
 * Meanwhile a spawned reader feeds the request body upward, and once that body is complete the
 * client is watched for its end. Both share the transfer and the exchange, and they meet through
 * the transfer's two wakeups, bodyEvents and replyEvents. run() sets this up, and before it
 * returns it stops the watch and waits for the reader.
 */
#include "relay/transfer_relay.hpp"

#include "io/error_text.hpp"
#include "log/log.hpp"
#include "relay/header_rules.hpp"
#include "relay/reply.hpp"
#include "transport/upstream_transfer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <vector>

namespace relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;
using io::Wakeup;
using transport::UpstreamHead;
using transport::UpstreamTransfer;

namespace {

// Each piece of the request body read from the client.
constexpr std::size_t copyBufferBytes = 32 * 1024;

class TransferRelay {
public:
    TransferRelay(server::Exchange& exchange, transport::Upstream& upstream, OutgoingRequest out,
                  const asio::any_io_executor& executor)
        : exchange_(exchange), upstream_(upstream), out_(std::move(out)), executor_(executor), readerDone_(executor) {}

    asio::awaitable<void> run();

private:
    // What is read from the client while the answer is written to it.
    enum class Reading { bodyThenEnd, end };
    void startReader(UpstreamTransfer& transfer, Reading what);
    asio::awaitable<void> readClient(UpstreamTransfer& transfer, Reading what);
    void watchClient(UpstreamTransfer& transfer);
    void clientGone(UpstreamTransfer& transfer);
    asio::awaitable<void> feedBody(UpstreamTransfer& transfer);
    asio::awaitable<void> relayAnswer(UpstreamTransfer& transfer);
    asio::awaitable<void> fail(const std::string& description) { return badGateway(exchange_, out_, description); }

    server::Exchange& exchange_;
    transport::Upstream& upstream_;
    OutgoingRequest out_;
    asio::any_io_executor executor_;
    // At most one reader runs at a time; it stops when the answer is done.
    bool reading_ = false;
    // Bound to the reader's coroutine in startReader(); emitting it cancels whatever the reader is
    // waiting for.
    asio::cancellation_signal stopReading_;
    Wakeup readerDone_;
    // Set when the client's end was seen. relayAnswer() then logs no read failure, since the
    // transfer was cancelled from this side.
    bool clientGone_ = false;
};

asio::awaitable<void> TransferRelay::run() {
    std::optional<std::uint64_t> bodyLength = exchange_.bodyLength();
    transport::UpstreamRequest request{out_.method, requestTarget(out_), curlHeaderLines(out_, bodyLength), bodyLength,
                                       exchange_.continuePending()};
    // Refused here, as too large a request head, rather than failed by curl.
    const std::size_t headBytes = transport::requestHeadBytes(request, upstream_.origin());
    // A head of exactly the maximum still goes up. The check comes before the transfer exists, so
    // a refusal has nothing to cancel.
    if (headBytes > UpstreamTransfer::maxRequestHeadBytes) {
        logging::logLine("http: request head too large to relay: " + std::to_string(headBytes) +
                         " bytes as sent upstream, at most " + std::to_string(UpstreamTransfer::maxRequestHeadBytes));
        co_await exchange_.reply(server::responseHead(http::status::request_header_fields_too_large), {});
        co_return;
    }
    // The transfer lives in this coroutine's frame, and the reader and the client watch hold
    // references to it. Past this point neither may outlive run(), which is what the last three
    // steps below ensure.
    UpstreamTransfer transfer(upstream_);
    if (auto started = transfer.start(request); !started) {
        co_await fail(started.error());
        co_return;
    }
    if (exchange_.bodyComplete())
        watchClient(transfer);
    else
        startReader(transfer, Reading::bodyThenEnd);
    co_await relayAnswer(transfer);
    // The order matters: a client sign could start a new reader, so signs are stopped first. Then
    // the running reader is cancelled, and the loop waits until its completion handler has cleared
    // reading_.
    exchange_.stopClientSigns();
    if (reading_) stopReading_.emit(asio::cancellation_type::terminal);
    while (reading_) co_await readerDone_.wait();
}

void TransferRelay::startReader(UpstreamTransfer& transfer, Reading what) {
    // Set before the spawn, so that run() also waits for a reader that was started but has not run
    // yet.
    reading_ = true;
    asio::co_spawn(executor_, readClient(transfer, what),
                   asio::bind_cancellation_slot(stopReading_.slot(), [this](std::exception_ptr) {
                       // Runs however the coroutine ended, by return, cancellation or exception;
                       // otherwise run() would wait for ever.
                       reading_ = false;
                       readerDone_.notify();
                   }));
}

asio::awaitable<void> TransferRelay::readClient(UpstreamTransfer& transfer, Reading what) {
    if (what == Reading::bodyThenEnd) {
        co_await feedBody(transfer);
        // The watch starts only after a body read to its end. After a failed or cancelled read the
        // rest of the body may still be on the connection, and bytes arriving would not be a sign
        // of anything new.
        if (exchange_.bodyComplete() && !transfer.finished()) watchClient(transfer);
        co_return;
    }
    const bool gone = co_await exchange_.watchForClientEnd();
    if (gone) clientGone(transfer);
}

// A client that leaves while the upstream has not answered yet would
// otherwise be noticed only at the first write, which may never come: its
// end cancels the upstream request and frees its connection at once. The
// socket is watched at no cost; only when the client sends something (a
// pipelined request, or a TLS close ahead of its end) is it read.
void TransferRelay::watchClient(UpstreamTransfer& transfer) {
    exchange_.awaitClientSign([this, &transfer](server::Exchange::ClientSign sign) {
        // A sign can arrive after the transfer has ended but before run() stops the signs; there
        // is then nothing left to cancel.
        if (transfer.finished()) return;
        if (sign == server::Exchange::ClientSign::gone)
            clientGone(transfer);
        else
            startReader(transfer, Reading::end);
    });
}

void TransferRelay::clientGone(UpstreamTransfer& transfer) {
    clientGone_ = true;
    // The cancel ends the transfer, and relayAnswer() finds it finished and winds up the reply.
    transfer.cancel("client went away");
}

asio::awaitable<void> TransferRelay::feedBody(UpstreamTransfer& transfer) {
    if (exchange_.bodyComplete()) co_return;
    std::vector<char> buffer(copyBufferBytes);
    for (;;) {
        // A wakeup says only that something changed, so wantsBody() is asked again after each one.
        // No piece is read from the client until the transfer wants it, so a slow upstream slows
        // the client down instead of filling memory.
        while (!transfer.wantsBody()) {
            if (transfer.finished()) co_return;
            const Wakeup::Woken woken = co_await transfer.bodyEvents().wait();
            if (woken == Wakeup::Woken::cancelled) co_return;
        }
        // If each read fills the buffer, a body of 70000 bytes goes up as pieces of 32768, 32768
        // and 4464 bytes, and the next read returns 0, which ends it.
        auto [ec, n] = co_await exchange_.readBody(asio::buffer(buffer));
        if (ec) {
            // The transfer is failed, not ended: with a body of unknown length, endBody() here
            // would make a truncated upload look complete to the upstream.
            transfer.failBody("reading the request body: " + io::errorText(ec));
            co_return;
        }
        if (n == 0) {
            transfer.endBody();
            co_return;
        }
        transfer.supplyBody(buffer.data(), n);
    }
}

asio::awaitable<void> TransferRelay::relayAnswer(UpstreamTransfer& transfer) {
    bool headWritten = false;
    bool flushEach = false;
    bool bodyAllowed = false;
    std::string piece;
    // Each pass takes what the transfer has ready, in the order the client must see it: interims,
    // the go-ahead for the body, the head, then body bytes. It sleeps on replyEvents only when
    // nothing is left to take. An error in `ec` skips the remaining steps and reaches the single
    // exit below.
    for (;;) {
        error_code ec;
        while (auto interim = transfer.takeInterim()) {
            // A client that expects 100 Continue gets it when its body is
            // wanted (below), never twice.
            if (interim->status == 100) continue;
            ec = co_await exchange_.writeInterim(interim->status, canonicalFields(interim->fields));
            if (ec) break;
        }
        // bodyAllowed makes this happen once per request. The client's 100 Continue is written
        // before allowBody(), and only if the client is still waiting for one.
        if (!ec && transfer.bodyRequested() && !bodyAllowed) {
            if (exchange_.continuePending()) ec = co_await exchange_.writeInterim(100, {});
            bodyAllowed = true;
            transfer.allowBody();
        }
        if (!ec && !headWritten && transfer.headReady()) {
            UpstreamHead answer = transfer.takeHead();
            // Upgrades take another path, so no protocol was asked for here and a 101 cannot be
            // honoured; the empty quotes in the message stand for that.
            if (answer.status == 101) {
                transfer.cancel("upstream switched protocols unasked");
                co_await fail("backend tried to switch protocol " + quoted(answer.fields[http::field::upgrade]) +
                              " when \"\" was requested");
                co_return;
            }
            auto head = replyHead(std::move(answer), out_.method == "HEAD", flushEach);
            if (!head) {
                transfer.cancel(head.error());
                co_await fail(head.error());
                co_return;
            }
            ec = co_await exchange_.writeHead(std::move(*head));
            if (!ec && flushEach) ec = co_await exchange_.flush();
            headWritten = true;
        }
        if (!ec && headWritten && transfer.hasBody()) {
            piece.clear();
            transfer.takeBody(piece);
            ec = co_await exchange_.writeBody(asio::buffer(piece));
            if (!ec && flushEach) ec = co_await exchange_.flush();
            // Going round again without waiting picks up bytes that came in during the write. It
            // also means finished() is tested only once the body is drained, so the tail of an
            // answer is not lost.
            if (!ec) continue;
        }
        if (ec) {
            // The client stopped reading: the reply is abandoned.
            transfer.cancel("client went away: " + io::errorText(ec));
            co_return;
        }
        if (transfer.finished()) break;
        const Wakeup::Woken woken = co_await transfer.replyEvents().wait();
        if (woken == Wakeup::Woken::cancelled) {
            transfer.cancel("request canceled");
            // Once a head is written a 502 can no longer replace it, so the reply is left
            // unfinished.
            if (!headWritten) co_await fail("request canceled");
            co_return;
        }
    }

    if (!transfer.succeeded()) {
        // Without a head the failure can still become a 502. After one, it can only be logged, and
        // the exchange is left unfinished.
        if (!headWritten)
            co_await fail(transfer.failure());
        else if (!clientGone_)
            logReadFailure(out_, transfer.failure());
        co_return;
    }
    if (!headWritten) {
        co_await fail("upstream sent no answer");
        co_return;
    }
    auto received = transfer.takeTrailers();
    if (!received) {
        logReadFailure(out_, received.error());  // the reply is abandoned
        co_return;
    }
    http::fields trailers = canonicalFields(*received);
    co_await exchange_.finish(trailers.begin() == trailers.end() ? nullptr : &trailers);
}

}  // namespace

asio::awaitable<void> relayTransfer(server::Exchange& exchange, transport::Upstream& upstream,
                                    OutgoingRequest request) {
    // The reader is spawned on the caller's own executor, so it shares the event loop with
    // relayAnswer() and the flags need no lock.
    TransferRelay relay(exchange, upstream, std::move(request), co_await asio::this_coro::executor);
    co_await relay.run();
}

}  // namespace relay
