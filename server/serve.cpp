#include "server/serve.hpp"

#include "io/error_text.hpp"
#include "io/free_memory.hpp"
#include "io/no_throw.hpp"
#include "log/log.hpp"
#include "server/request_head.hpp"
#include "server/wire.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <memory>

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;
using io::noThrow;
using logging::logLine;

namespace {

constexpr std::string_view plainHttpAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

bool isTemporary(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::interrupted || ec == asio::error::try_again || ec == asio::error::timed_out ||
           ec == std::errc::too_many_files_open_in_system;
}

// Sends close_notify and gives the peer a moment to answer before the
// socket closes with the stream; whichever ends first cancels the other.
asio::awaitable<void> closeTls(TlsStream& stream) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(stream.get_executor(), std::chrono::milliseconds(500));
    co_await (stream.async_shutdown(noThrow) || limit.async_wait(noThrow));
}

asio::awaitable<void> writeErrorAndClose(TlsStream& stream, unsigned status) {
    std::string text = std::to_string(status) + " " + reasonPhrase(status);
    ResponseHead head;
    head.result(status);
    head.set(http::field::content_type, "text/plain; charset=utf-8");
    head.set(http::field::connection, "close");
    std::string answer = headText(std::move(head)) + text;
    co_await asio::async_write(stream, asio::buffer(answer), noThrow);
    co_await closeTls(stream);
}

// Runs the handler; a failure that escapes it is logged and ends the
// connection.
asio::awaitable<bool> runHandler(const RequestHandler& handler, Exchange& exchange) {
    std::string failure;
    try {
        co_await handler(exchange);
        co_return true;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    // No call trace is available in portable C++: the %s part stays empty.
    logLine("http: panic serving " + exchange.remoteAddress() + ": " + failure + "\n");
    co_return false;
}

// Reads what the handler left of the request body, so that the next request
// on the connection can be parsed. False when the connection must close.
asio::awaitable<bool> discardBody(Exchange& exchange) {
    if (exchange.bodyComplete()) co_return true;
    if (exchange.continuePending()) co_return false;  // the client never sent it
    std::array<char, 16 * 1024> scratch;
    std::size_t discarded = 0;
    while (!exchange.bodyComplete()) {
        auto [ec, n] = co_await exchange.readBody(asio::buffer(scratch));
        discarded += n;
        if (ec || discarded > maxDiscardBytes) co_return false;
    }
    co_return true;
}

enum class HeadRead { complete, tooLarge, clientGone };

// Reads until the whole request head is buffered (see HeadScanner).
asio::awaitable<HeadRead> bufferHead(ReadAhead& ahead, beast::flat_buffer& buffer) {
    HeadScanner scanner;
    for (;;) {
        switch (scanner.scan({static_cast<const char*>(buffer.data().data()), buffer.size()})) {
        case HeadScanner::Verdict::complete:
            buffer.consume(scanner.leadingEmptyBytes());
            co_return HeadRead::complete;
        case HeadScanner::Verdict::tooLarge:
            co_return HeadRead::tooLarge;
        case HeadScanner::Verdict::more:
            break;
        }
        if (co_await ahead.take()) co_return HeadRead::clientGone;
    }
}

// The status a parsed head is refused with, before any handler sees it; 0
// when it may go on.
unsigned headRefusal(const RequestHead& head) {
    switch (requestFraming(head)) {
    case RequestFraming::unsupportedCoding:
        return 501;
    case RequestFraming::malformed:
        return 400;
    case RequestFraming::byLength:
    case RequestFraming::chunked:
        break;
    }
    return hasValidHostLines(head) ? 0 : 400;
}

// The status a head that does not parse is answered with; 0 when the
// client just went away.
unsigned headFailureStatus(const error_code& ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
        return 400;
    return 0;
}

// How a connection's requests end.
enum class Ending { quietly, closeTls };

asio::awaitable<Ending> serveEach(TlsStream& stream, beast::flat_buffer& buffer, ReadAhead& ahead,
                                  const tcp::endpoint& remote, const RequestHandler& handler) {
    for (;;) {
        const HeadRead read = co_await bufferHead(ahead, buffer);
        switch (read) {
        case HeadRead::tooLarge:
            co_await writeErrorAndClose(stream, 431);
            co_return Ending::quietly;
        case HeadRead::clientGone:
            co_return Ending::quietly;
        case HeadRead::complete:
            break;
        }
        // A head the last reply's watch read ahead (a pipelined request)
        // leaves that read out: it ends before this request's own reads
        // (its body, an upgrade's tunnel) may start.
        if (ahead.reading()) co_await ahead.stop();
        // The whole head is buffered: the parser reads it in place.
        RequestParser parser;
        parser.header_limit(maxHeaderBytes);
        parser.body_limit(boost::none);
        error_code ec;
        buffer.consume(parser.put(buffer.data(), ec));
        if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
        if (ec) {
            if (unsigned status = headFailureStatus(ec)) co_await writeErrorAndClose(stream, status);
            co_return Ending::quietly;
        }
        if (unsigned status = headRefusal(parser.get())) {
            co_await writeErrorAndClose(stream, status);
            co_return Ending::quietly;
        }

        Exchange exchange(stream, buffer, parser, ahead, remote);
        const bool handled = co_await runHandler(handler, exchange);
        if (!handled || exchange.takenOver()) co_return Ending::quietly;
        if (!exchange.headWritten()) co_await exchange.reply(responseHead(http::status::ok), {});
        if (!exchange.finished()) co_return Ending::quietly;  // the reply was abandoned
        if (!exchange.keepAlive()) co_return Ending::closeTls;
        const bool reusable = co_await discardBody(exchange);
        if (!reusable) co_return Ending::closeTls;
    }
}

// A read left out by the last exchange ends before the stream closes (and
// before close_notify, whose wait for the client's is a read of its own).
asio::awaitable<void> serveRequests(TlsStream& stream, beast::flat_buffer& buffer, const tcp::endpoint& remote,
                                    const RequestHandler& handler) {
    ReadAhead ahead(stream, buffer);
    const Ending ending = co_await serveEach(stream, buffer, ahead, remote, handler);
    co_await ahead.stop();
    if (ending == Ending::closeTls) co_await closeTls(stream);
}

// Gives memory back to the system a few seconds after connections end:
// glibc keeps what a burst of connections freed (a thousand of them left
// 100 MiB and more), which a desktop helper should not hold while idle.
// Checked at most once per delay, and only while connections end; the
// check is cheap when there is little to give back.
class MemoryReturn : public std::enable_shared_from_this<MemoryReturn> {
public:
    explicit MemoryReturn(const asio::any_io_executor& executor) : timer_(executor) {}

    void connectionEnded() {
        if (pending_) return;
        pending_ = true;
        timer_.expires_after(std::chrono::seconds(5));
        timer_.async_wait([self = shared_from_this()](const error_code& ec) {
            self->pending_ = false;
            if (!ec) io::returnFreeMemory(4 * 1024 * 1024);
        });
    }

private:
    asio::steady_timer timer_;
    bool pending_ = false;
};

struct ConnectionEnd {
    std::shared_ptr<MemoryReturn> memory;
    ~ConnectionEnd() { memory->connectionEnded(); }
};

asio::awaitable<void> serveConnection(tcp::socket socket, asio::ssl::context& tls,
                                      std::shared_ptr<const ConnectionHandlers> handlers,
                                      std::shared_ptr<MemoryReturn> memory) {
    const ConnectionEnd end{std::move(memory)};
    error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    const tcp::endpoint local = socket.local_endpoint(ec);
    if (ec) co_return;
    // Small writes (event streams, tunnels) must not wait for earlier ones
    // to be acknowledged.
    socket.set_option(tcp::no_delay(true), ec);

    // A TLS client speaks first; look at its first five bytes before the
    // handshake so that a plain HTTP client gets an answer it can read.
    beast::flat_buffer buffer;
    error_code rec;
    while (!rec && buffer.size() < 5) {
        std::size_t n = 0;
        std::tie(rec, n) = co_await socket.async_read_some(buffer.prepare(512), noThrow);
        buffer.commit(n);
    }
    std::string_view first(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (looksLikePlainHttp(first)) {
        co_await asio::async_write(socket, asio::buffer(plainHttpAnswer), noThrow);
        co_return;
    }
    if (rec) {
        logLine("http: TLS handshake error from " + endpointText(remote) + ": " + io::errorText(rec));
        co_return;
    }

    TlsStream stream(std::move(socket), tls);
    auto [hec, used] = co_await stream.async_handshake(asio::ssl::stream_base::server, buffer.data(), noThrow);
    if (hec) {
        logLine("http: TLS handshake error from " + endpointText(remote) + ": " + io::errorText(hec));
        co_return;
    }
    buffer.consume(used);
    RequestHandler handler = (*handlers)(remote, local);
    co_await serveRequests(stream, buffer, remote, handler);
}

}  // namespace

bool looksLikePlainHttp(std::string_view first) {
    if (first.size() < 5) return false;
    first = first.substr(0, 5);
    return first == "GET /" || first == "HEAD " || first == "POST " || first == "PUT /" || first == "OPTIO";
}

std::chrono::milliseconds acceptRetryDelay(int failures) {
    std::chrono::milliseconds delay(5);
    for (int i = 1; i < failures && delay < std::chrono::seconds(1); ++i) delay *= 2;
    return std::min<std::chrono::milliseconds>(delay, std::chrono::seconds(1));
}

std::string durationText(std::chrono::milliseconds delay) {
    if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
    return std::to_string(delay.count()) + "ms";
}

asio::awaitable<error_code> serve(tcp::acceptor& acceptor, asio::ssl::context& tls, ConnectionHandlers handlers) {
    auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_shared<const ConnectionHandlers>(std::move(handlers));
    auto memory = std::make_shared<MemoryReturn>(executor);
    asio::steady_timer pause(executor);
    int failures = 0;
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(noThrow);
        if (ec == asio::error::connection_aborted) continue;  // the client gave up first
        if (ec && !isTemporary(ec)) co_return ec;
        if (ec) {
            auto delay = acceptRetryDelay(++failures);
            logLine("http: Accept error: " + io::errorText(ec) + "; retrying in " + durationText(delay));
            pause.expires_after(delay);
            co_await pause.async_wait(noThrow);
            continue;
        }
        failures = 0;
        asio::co_spawn(executor, serveConnection(std::move(socket), tls, shared, memory), asio::detached);
    }
}

}  // namespace server
