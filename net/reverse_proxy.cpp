/*
 * Relays one client request to an upstream server and streams the answer back through an Exchange.
 * serve prepares the request, then hands it to a Relay: regular for ordinary requests, upgrade for
 * those asking to switch protocols. In regular, one coroutine reads the client while another
 * writes to it, and both meet in the UpstreamTransfer; upgrade drives a bare connection step by
 * step and may end as a two-way tunnel. An upstream failure becomes a 502 before the reply's head
 * is written; after that the reply is left unfinished.
 */
#include "net/reverse_proxy.hpp"

#include "net/curl_multi.hpp"
#include "net/forward_headers.hpp"
#include "net/log.hpp"
#include "net/upstream_connection.hpp"
#include "net/upstream_transfer.hpp"
#include "net/wakeup.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdio>
#include <vector>

namespace net {

namespace {

constexpr std::size_t kCopyBuffer = 32 * 1024;

using boost::beast::iequals;
using ResponseParser = http::response_parser<http::buffer_body>;

// Credentials never reach a log line, whatever a description quotes.
std::string withoutSecrets(std::string text, const http::fields& header) {
    for (const char* name : {"Authorization", "Proxy-Authorization"}) {
        auto [first, last] = header.equal_range(name);
        for (auto it = first; it != last; ++it) {
            std::string_view value = it->value();
            // Only the part after the scheme is hidden: "Basic abc" loses "abc"; a value without a
            // space is hidden whole.
            std::size_t space = value.find(' ');
            std::string secret(space == std::string_view::npos ? value : value.substr(space + 1));
            // An empty string is found at the start of any text, so the search below would not
            // end.
            if (secret.empty()) continue;
            for (std::size_t at; (at = text.find(secret)) != std::string::npos;)
                text.replace(at, secret.size(), "[redacted]");
        }
    }
    return text;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out.append(separator);
        out += item;
    }
    return out;
}

// The reply's head for an upstream answer: hop-by-hop headers gone, the
// announced trailers listed in Trailer.
boost::system::result<ResponseHead, std::string> replyHead(UpstreamHead answer, bool& flushEach) {
    std::vector<std::string> trailers = announcedTrailers(answer.fields);
    removeHopByHop(answer.fields);
    ResponseHead head;
    head.result(answer.status);
    // insert adds a field beside one of the same name, so repeated ones such as Set-Cookie all
    // survive; set would keep only the last.
    for (const auto& field : answer.fields) head.insert(canonicalHeaderName(field.name_string()), field.value());
    if (!trailers.empty()) {
        for (auto& name : trailers) name = canonicalHeaderName(name);
        std::string announced = join(trailers, ", ");
        if (announced.size() > maxFieldValue)
            return {boost::system::in_place_error, "the answer announces more trailers than a field holds"};
        head.set(http::field::trailer, announced);
        // Trailers can only follow a chunked body.
        head.erase(http::field::content_length);
    }
    flushEach = flushEachWrite(head);
    return head;
}

UpstreamHead headOf(const ResponseParser& parser) {
    UpstreamHead head;
    head.status = parser.get().result_int();
    for (const auto& field : parser.get()) head.fields.insert(field.name_string(), field.value());
    return head;
}

}  // namespace

struct ReverseProxy::State {
    // multi is built from the executor and settings members, not from the moved-from parameters,
    // so those members have to stay declared before it. With 100 idle connections overall and 2
    // per host, the bound is 2.
    State(asio::any_io_executor ex, Rewriter rw, TransportSettings ts)
        : executor(std::move(ex)),
          rewrite(std::move(rw)),
          settings(std::move(ts)),
          // One upstream: its host's bound is the bound.
          multi(executor, static_cast<std::size_t>(std::min(settings.maxIdleConnections, settings.maxIdlePerHost))) {}

    asio::any_io_executor executor;
    Rewriter rewrite;
    TransportSettings settings;
    CurlMulti multi;
};

namespace {

// One request's relay, from the rewritten copy to the end of the reply.
class Relay {
public:
    Relay(CurlMulti& multi, const TransportSettings& settings, Exchange& exchange, OutgoingRequest out)
        : multi_(multi), settings_(settings), exchange_(exchange), out_(std::move(out)) {}

    asio::awaitable<void> regular(const std::string& proxy);
    asio::awaitable<void> upgrade(const std::string& proxy, const std::string& protocol);
    asio::awaitable<void> badGateway(const std::string& description);

private:
    asio::awaitable<void> clientSide(UpstreamTransfer& transfer);
    asio::awaitable<void> feedBody(UpstreamTransfer& transfer);
    asio::awaitable<void> relayAnswer(UpstreamTransfer& transfer);
    asio::awaitable<error_code> sendBody(UpstreamConnection& connection, bool chunked);
    asio::awaitable<error_code> readHead(UpstreamConnection& connection, ResponseParser& parser,
                                         beast::flat_buffer& in);
    asio::awaitable<void> relayParsedAnswer(UpstreamConnection& connection, ResponseParser& parser,
                                            beast::flat_buffer& in);
    asio::awaitable<void> tunnel(UpstreamConnection& connection, beast::flat_buffer& fromUpstream);
    void logReadFailure(const std::string& description);

    CurlMulti& multi_;
    const TransportSettings& settings_;
    Exchange& exchange_;
    OutgoingRequest out_;
    // Set by clientSide and read by relayAnswer: a transfer that fails because of our own cancel
    // is then not logged as a read error.
    bool clientGone_ = false;
};

// Logs the cause, then answers with an empty 502 unless a head was already written. An error from
// sending that reply is dropped.
asio::awaitable<void> Relay::badGateway(const std::string& description) {
    logLine("http: proxy error: " + withoutSecrets(description, out_.header));
    if (exchange_.headWritten()) co_return;  // too late for a status: abandoned
    ResponseHead head;
    head.result(http::status::bad_gateway);
    co_await exchange_.reply(std::move(head), {});
}

void Relay::logReadFailure(const std::string& description) {
    logLine("reverse proxy: read error during body copy: " + withoutSecrets(description, out_.header));
}

asio::awaitable<void> Relay::regular(const std::string& proxy) {
    std::optional<std::uint64_t> bodyLength = exchange_.bodyLength();
    UpstreamRequest request;
    request.method = out_.method;
    request.url = out_.scheme + "://" + out_.host + requestTarget(out_);
    request.headerLines = curlHeaderLines(out_, bodyLength);
    request.bodyLength = bodyLength;
    request.proxy = proxy;

    UpstreamTransfer transfer(multi_, settings_);
    if (auto failure = transfer.start(request)) {
        co_await badGateway(*failure);
        co_return;
    }

    // The client's side (its body, then its end) is read while the answer is
    // written to it; that reader stops when the answer is done.
    auto executor = co_await asio::this_coro::executor;
    asio::cancellation_signal stopReading;
    bool reading = true;
    Wakeup readerDone(executor);
    // The reader refers to transfer and to this frame's locals, so this coroutine must not return
    // before the completion handler has run. An exception from the reader is dropped; only the
    // fact that it ended counts.
    asio::co_spawn(executor, clientSide(transfer),
                   asio::bind_cancellation_slot(stopReading.slot(), [&](std::exception_ptr) {
                       reading = false;
                       readerDone.notify();
                   }));
    co_await relayAnswer(transfer);
    // The emit ends a read still waiting on the client; watchForClientEnd then returns false, so
    // clientGone_ stays unset. The loop goes by the flag, not by the wake-up, so a reader that
    // ended earlier is not waited for.
    if (reading) stopReading.emit(asio::cancellation_type::terminal);
    while (reading) co_await readerDone.wait();
}

// A client that leaves while the upstream has not answered yet would
// otherwise be noticed only at the first write, which may never come: its
// end cancels the upstream request and frees its connection at once.
asio::awaitable<void> Relay::clientSide(UpstreamTransfer& transfer) {
    // Both steps read the client's stream, where one read at most may be in flight, so they run
    // one after the other.
    co_await feedBody(transfer);
    // With the body unread, the next bytes are still body; with the transfer finished, there is
    // nothing left to cancel.
    if (!exchange_.bodyComplete() || transfer.finished()) co_return;
    bool gone = co_await exchange_.watchForClientEnd();
    if (gone) {
        clientGone_ = true;
        transfer.cancel("client went away");
    }
}

asio::awaitable<void> Relay::feedBody(UpstreamTransfer& transfer) {
    if (exchange_.bodyComplete()) co_return;
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
        // Reading waits until the transfer asks for data, so a slow upstream slows the client
        // instead of filling memory, and the buffer is not refilled before then.
        while (!transfer.wantsBody()) {
            // The upstream may answer in full without taking the whole body; the rest is then left
            // unread.
            if (transfer.finished()) co_return;
            if (co_await transfer.bodyEvents().wait()) co_return;
        }
        error_code ec;
        std::size_t n = co_await exchange_.readBody(asio::buffer(buffer), ec);
        if (ec) {
            transfer.failBody("reading the request body: " + ec.message());
            co_return;
        }
        if (n == 0) {
            transfer.endBody();
            co_return;
        }
        transfer.supplyBody(buffer.data(), n);
    }
}

asio::awaitable<void> Relay::relayAnswer(UpstreamTransfer& transfer) {
    bool headWritten = false;
    bool flushEach = false;
    bool bodyAllowed = false;
    std::string piece;
    // Each pass takes what the transfer has in wire order: interim answers, permission for the
    // body, head, body. A failed write sets ec, which skips the remaining steps and lands in the
    // single check that cancels the transfer.
    for (;;) {
        error_code ec;
        while (auto interim = transfer.takeInterim()) {
            // A client that expects 100 Continue gets it when its body is
            // wanted (below), never twice.
            if (interim->status == 100) continue;
            ec = co_await exchange_.writeInterim(interim->status, canonicalFields(interim->fields));
            if (ec) break;
        }
        if (!ec && transfer.bodyRequested() && !bodyAllowed) {
            // Comes before allowBody and marks the 100 as sent, so that the reader's first
            // readBody does not write another.
            if (exchange_.continuePending()) ec = co_await exchange_.writeInterim(100, {});
            bodyAllowed = true;
            transfer.allowBody();
        }
        if (!ec && !headWritten && transfer.headReady()) {
            UpstreamHead answer = transfer.takeHead();
            if (answer.status == 101) {
                transfer.cancel("upstream switched protocols unasked");
                co_await badGateway("backend tried to switch protocol " +
                                    quoted(answer.fields[http::field::upgrade]) + " when \"\" was requested");
                co_return;
            }
            auto head = replyHead(std::move(answer), flushEach);
            if (!head) {
                transfer.cancel(head.error());
                co_await badGateway(head.error());
                co_return;
            }
            // writeHead only stores the head, to leave with the first body bytes; a reply that
            // must not wait is flushed at once.
            ec = co_await exchange_.writeHead(std::move(*head));
            if (!ec && flushEach) ec = co_await exchange_.flush();
            headWritten = true;
        }
        if (!ec && headWritten && transfer.hasBody()) {
            piece.clear();
            transfer.takeBody(piece);
            ec = co_await exchange_.writeBody(asio::buffer(piece));
            if (!ec && flushEach) ec = co_await exchange_.flush();
            // Go round again before testing finished(), so that body which arrived together with
            // the end is still written.
            if (!ec) continue;
        }
        if (ec) {
            // The client stopped reading: the reply is abandoned.
            transfer.cancel("client went away: " + ec.message());
            co_return;
        }
        if (transfer.finished()) break;
        // An error from the wait is treated as a cancelled request; a 502 is tried only if no head
        // was written.
        if (co_await transfer.replyEvents().wait()) {
            transfer.cancel("request canceled");
            if (!headWritten) co_await badGateway("request canceled");
            co_return;
        }
    }

    // Once a head is written, returning without finish leaves a chunked body without its last
    // chunk, which is how the client can tell that the reply is incomplete.
    if (!transfer.succeeded()) {
        if (!headWritten) {
            co_await badGateway(transfer.failure());
        } else if (!clientGone_) {
            logReadFailure(transfer.failure());
        }
        co_return;
    }
    if (!headWritten) {
        co_await badGateway("upstream sent no answer");
        co_return;
    }
    auto received = transfer.takeTrailers();
    if (!received) {
        logReadFailure(received.error());  // the reply is abandoned
        co_return;
    }
    http::fields trailers = canonicalFields(*received);
    // finish writes trailers only for a chunked body, and a null pointer gives the plain ending.
    co_await exchange_.finish(trailers.begin() == trailers.end() ? nullptr : &trailers);
}

// --- upgrades ---

asio::awaitable<void> Relay::upgrade(const std::string& proxy, const std::string& protocol) {
    UpstreamConnection connection(multi_, settings_);
    if (auto failure = co_await connection.connect(out_.scheme + "://" + out_.host + "/", proxy)) {
        co_await badGateway(*failure);
        co_return;
    }

    // The request head is written here, as the upgrade needs the bare
    // connection afterwards. The body, if any, is sent straight away.
    std::optional<std::uint64_t> bodyLength = exchange_.bodyLength();
    // The body goes out without waiting for an upstream 100, so the expectation is not passed on;
    // sendBody's first read answers a waiting client itself.
    out_.header.erase(http::field::expect);
    std::string head = out_.method + " " + requestTarget(out_) + " HTTP/1.1\r\n";
    if (!out_.hostHeader.empty()) head += "Host: " + out_.hostHeader + "\r\n";
    for (const auto& field : out_.header) {
        if (iequals(field.name_string(), "Host") || iequals(field.name_string(), "Content-Length")) continue;
        head.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
    }
    // A length of 5 gives "Content-Length: 5", 0 gives no field, and an unknown length gives
    // chunked framing; sendBody is called to match.
    if (bodyLength && *bodyLength > 0) head += "Content-Length: " + std::to_string(*bodyLength) + "\r\n";
    if (!bodyLength) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    if (error_code ec = co_await connection.send(asio::buffer(head))) {
        co_await badGateway("sending the request: " + ec.message());
        co_return;
    }
    if (!bodyLength || *bodyLength > 0) {
        if (error_code ec = co_await sendBody(connection, !bodyLength)) {
            co_await badGateway("sending the request body: " + ec.message());
            co_return;
        }
    }

    // Lives across the loop, because bytes read past an interim head are the start of the next
    // one.
    beast::flat_buffer in;
    int interimCount = 0;
    for (;;) {
        // A Beast parser handles one message, so each interim answer needs a fresh one.
        ResponseParser parser;
        // 1048576 bytes, in place of Beast's 8 KB default.
        parser.header_limit(1024 * 1024);
        // Without this, Beast refuses response bodies over 8 MB by default.
        parser.body_limit(boost::none);
        // The answer to HEAD may state a length but has no body; without skip the parser would
        // wait for one.
        if (out_.method == "HEAD") parser.skip(true);
        if (error_code ec = co_await readHead(connection, parser, in)) {
            co_await badGateway("reading the answer: " + ec.message());
            co_return;
        }
        unsigned status = parser.get().result_int();
        if (status >= 100 && status < 200 && status != 101) {
            // Counts 100s as well; exactly kMaxInterim are allowed, and the next one ends the
            // request.
            if (++interimCount > UpstreamTransfer::kMaxInterim) {
                co_await badGateway("too many 1xx informational responses");
                co_return;
            }
            // A 100 is not passed on: the request went out without Expect, and readBody answers a
            // waiting client.
            if (status != 100) {
                UpstreamHead interim = headOf(parser);
                if (co_await exchange_.writeInterim(status, canonicalFields(interim.fields))) co_return;
            }
            continue;
        }
        if (status != 101) {
            co_await relayParsedAnswer(connection, parser, in);
            co_return;
        }
        std::string_view answered = parser.get()[http::field::upgrade];
        // A missing Upgrade field reads as empty text and fails too, as serve comes here only with
        // a non-empty protocol. Case does not matter: "WebSocket" matches "websocket".
        if (!iequals(answered, protocol)) {
            co_await badGateway("backend tried to switch protocol " + quoted(answered) + " when " +
                                quoted(protocol) + " was requested");
            co_return;
        }
        ResponseHead reply;
        reply.result(http::status::switching_protocols);
        // Copied without replyHead, whose removeHopByHop step does not suit a 101: the client
        // needs to see Connection and Upgrade.
        for (const auto& field : parser.get()) reply.insert(canonicalHeaderName(field.name_string()), field.value());
        error_code ec = co_await exchange_.writeHead(std::move(reply));
        // tunnel writes to the stream directly, past held_, so the head must be out first.
        if (!ec) ec = co_await exchange_.flush();
        if (ec) co_return;
        co_await tunnel(connection, in);
        co_return;
    }
}

// Copies the client's body upstream piece by piece. When chunked, a full piece goes as "8000\r\n",
// 32768 bytes and "\r\n". Zero bytes leave the loop instead of being sent, because a zero-size
// chunk would end the body.
asio::awaitable<error_code> Relay::sendBody(UpstreamConnection& connection, bool chunked) {
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
        error_code ec;
        std::size_t n = co_await exchange_.readBody(asio::buffer(buffer), ec);
        if (ec) co_return ec;
        if (n == 0) break;
        if (chunked) {
            char size[32];
            int length = std::snprintf(size, sizeof size, "%zx\r\n", n);
            if ((ec = co_await connection.send(asio::buffer(size, static_cast<std::size_t>(length))))) co_return ec;
        }
        if ((ec = co_await connection.send(asio::buffer(buffer.data(), n)))) co_return ec;
        if (chunked && (ec = co_await connection.send(asio::buffer("\r\n", 2)))) co_return ec;
    }
    if (chunked) co_return co_await connection.send(asio::buffer("0\r\n\r\n", 5));
    co_return error_code{};
}

asio::awaitable<error_code> Relay::readHead(UpstreamConnection& connection, ResponseParser& parser,
                                            beast::flat_buffer& in) {
    for (;;) {
        // Bytes left from an earlier read are parsed before asking for more; receiving first could
        // wait on an answer that is already here.
        if (in.size() > 0) {
            error_code ec;
            try {
                // put returns how much it used; the rest, such as the start of the body, stays in
                // the buffer for the caller.
                in.consume(parser.put(in.data(), ec));
            } catch (const std::length_error&) {
                // A field longer than Beast's field container holds.
                co_return make_error_code(http::error::header_limit);
            }
            if (parser.is_header_done()) co_return error_code{};
            if (ec && ec != http::error::need_more) co_return ec;
        }
        error_code ec;
        std::size_t n = co_await connection.receive(in.prepare(kCopyBuffer), ec);
        if (ec) co_return ec;
        if (n == 0) co_return make_error_code(http::error::end_of_stream);
        in.commit(n);
    }
}

asio::awaitable<void> Relay::relayParsedAnswer(UpstreamConnection& connection, ResponseParser& parser,
                                               beast::flat_buffer& in) {
    bool flushEach = false;
    auto head = replyHead(headOf(parser), flushEach);
    if (!head) {
        co_await badGateway(head.error());
        co_return;
    }
    error_code ec = co_await exchange_.writeHead(std::move(*head));
    if (!ec && flushEach) ec = co_await exchange_.flush();
    if (ec) co_return;

    std::vector<char> buffer(kCopyBuffer);
    // Set when the parser cannot go on with the bytes it has, such as half a chunk header. The
    // input is then not empty, and without the flag the loop would offer the same bytes for ever.
    bool needMore = false;
    // Already done for an answer without a body; finish then sends the held head alone.
    while (!parser.is_done()) {
        if (in.size() == 0 || needMore) {
            std::size_t n = co_await connection.receive(in.prepare(kCopyBuffer), ec);
            if (ec) {
                logReadFailure(ec.message());
                co_return;
            }
            if (n == 0) {
                // A valid end for a body delimited by the connection's close; for a body cut
                // short, put_eof reports an error.
                parser.put_eof(ec);
                if (ec) {
                    logReadFailure(ec.message());
                    co_return;
                }
                break;
            }
            in.commit(n);
        }
        // Reset on each pass, as the parser moves both on while filling.
        parser.get().body().data = buffer.data();
        parser.get().body().size = buffer.size();
        in.consume(parser.put(in.data(), ec));
        needMore = ec == http::error::need_more;
        if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
        if (ec) {
            logReadFailure(ec.message());
            co_return;
        }
        std::size_t got = buffer.size() - parser.get().body().size;
        if (got == 0) continue;
        ec = co_await exchange_.writeBody(asio::buffer(buffer.data(), got));
        if (!ec && flushEach) ec = co_await exchange_.flush();
        if (ec) co_return;
    }
    co_await exchange_.finish();
}

asio::awaitable<void> Relay::tunnel(UpstreamConnection& connection, beast::flat_buffer& fromUpstream) {
    TlsStream& client = exchange_.takeOver();
    beast::flat_buffer& fromClient = exchange_.pendingInput();
    // Bytes already read past each head go first, or they would arrive after newer ones or not at
    // all.
    if (fromClient.size() > 0) {
        if (co_await connection.send(fromClient.data())) co_return;
        fromClient.consume(fromClient.size());
    }
    error_code ec;
    if (fromUpstream.size() > 0) {
        co_await asio::async_write(client, fromUpstream.data(), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        fromUpstream.consume(fromUpstream.size());
    }

    // A named local rather than a temporary: the coroutine reaches its captures through the lambda
    // object, which has to live until the coroutine ends.
    auto toUpstream = [&]() -> asio::awaitable<void> {
        std::vector<char> buffer(kCopyBuffer);
        for (;;) {
            error_code rec;
            std::size_t n = co_await client.async_read_some(asio::buffer(buffer),
                                                            asio::redirect_error(asio::use_awaitable, rec));
            // Returning rather than throwing matters: the || below counts a normal return as
            // success and then cancels the other direction.
            if (rec) co_return;
            if (co_await connection.send(asio::buffer(buffer.data(), n))) co_return;
        }
    };
    auto toClient = [&]() -> asio::awaitable<void> {
        std::vector<char> buffer(kCopyBuffer);
        for (;;) {
            error_code rec;
            std::size_t n = co_await connection.receive(asio::buffer(buffer), rec);
            if (rec || n == 0) co_return;
            co_await asio::async_write(client, asio::buffer(buffer.data(), n),
                                       asio::redirect_error(asio::use_awaitable, rec));
            if (rec) co_return;
        }
    };
    // Either side closing ends both directions.
    using namespace asio::experimental::awaitable_operators;
    co_await (toUpstream() || toClient());
}

}  // namespace

ReverseProxy::ReverseProxy(asio::any_io_executor executor, Rewriter rewrite)
    : ReverseProxy(std::move(executor), std::move(rewrite), transportSettingsFromEnvironment()) {}

ReverseProxy::ReverseProxy(asio::any_io_executor executor, Rewriter rewrite, TransportSettings settings)
    : state_(std::make_unique<State>(std::move(executor), std::move(rewrite), std::move(settings))) {}

ReverseProxy::~ReverseProxy() = default;

asio::awaitable<void> ReverseProxy::serve(Exchange& exchange) {
    // The proxy must outlive each running serve, which works on its State by reference.
    State& s = *state_;
    auto prepared = prepareRequest(exchange.request(), exchange.remoteEndpoint().address().to_string(), s.rewrite);
    if (!prepared) {
        const NotRelayed& why = prepared.error();
        // Other refusals are answered with their status but not logged.
        if (why.status == 502) logLine("http: proxy error: " + why.description);
        ResponseHead head;
        head.result(why.status);
        co_await exchange.reply(std::move(head), {});
        co_return;
    }
    std::string proxy = proxyFor(s.settings.proxy, prepared->request.scheme);
    Relay relay(s.multi, s.settings, exchange, std::move(prepared->request));
    if (prepared->upgrade.empty())
        co_await relay.regular(proxy);
    else
        co_await relay.upgrade(proxy, prepared->upgrade);
}

}  // namespace net
