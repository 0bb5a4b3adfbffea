#include "net/server.hpp"

#include "net/forward_headers.hpp"
#include "net/http_text.hpp"
#include "net/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <charconv>
#include <memory>

namespace net {

namespace {

constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view plainHttpAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// A request body left unread is discarded up to this much so the
// connection can be reused; beyond it the connection is closed.
constexpr std::size_t maxDiscardBytes = 256 * 1024;

std::string openSslError(std::string_view what) {
    char text[256] = "";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    std::string message(what);
    if (text[0] != '\0') message += std::string(": ") + text;
    return message;
}

bool isTemporary(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::interrupted ||
           ec == asio::error::try_again || ec == asio::error::timed_out ||
           ec == std::errc::too_many_files_open_in_system;
}

// Sends close_notify and gives the peer a moment to answer before the
// socket closes with the stream.
asio::awaitable<void> closeTls(TlsStream& stream) {
    asio::steady_timer limit(stream.get_executor(), std::chrono::milliseconds(500));
    limit.async_wait([&stream](error_code ec) {
        if (!ec) stream.lowest_layer().cancel();
    });
    co_await stream.async_shutdown(noThrow);
    limit.cancel();
}

asio::awaitable<void> writeErrorAndClose(TlsStream& stream, unsigned status) {
    std::string text = std::to_string(status) + " " + reasonPhrase(status);
    http::fields fields;
    fields.set(http::field::content_type, "text/plain; charset=utf-8");
    fields.set(http::field::connection, "close");
    std::string answer = statusHeadText(status, fields) + text;
    co_await asio::async_write(stream, asio::buffer(answer), noThrow);
    co_await closeTls(stream);
}

// Runs the handler; a failure that escapes it is logged and ends the
// connection.
asio::awaitable<bool> runHandler(const Handler& handler, Exchange& exchange) {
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
        error_code ec;
        discarded += co_await exchange.readBody(asio::buffer(scratch), ec);
        if (ec || discarded > maxDiscardBytes) co_return false;
    }
    co_return true;
}

// Reads until the whole request head is buffered. False when it is too
// large (see HeadScanner).
asio::awaitable<bool> bufferHead(TlsStream& stream, beast::flat_buffer& buffer, error_code& ec) {
    HeadScanner scanner;
    for (;;) {
        switch (scanner.scan({static_cast<const char*>(buffer.data().data()), buffer.size()})) {
        case HeadScanner::Verdict::complete:
            co_return true;
        case HeadScanner::Verdict::tooLarge:
            co_return false;
        case HeadScanner::Verdict::more:
            break;
        }
        std::size_t n = 0;
        std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(16 * 1024), noThrow);
        buffer.commit(n);
        if (ec) co_return true;
    }
}

asio::awaitable<void> serveRequests(TlsStream& stream, beast::flat_buffer& buffer,
                                    const tcp::endpoint& remote, const tcp::endpoint& local,
                                    const Handler& handler) {
    for (;;) {
        RequestParser parser;
        parser.header_limit(maxHeaderBytes);
        parser.body_limit(boost::none);
        error_code ec;
        if (!co_await bufferHead(stream, buffer, ec)) co_return co_await writeErrorAndClose(stream, 431);
        if (ec) co_return;  // the client went away
        std::size_t n = 0;
        std::tie(ec, n) = co_await http::async_read_header(stream, buffer, parser, noThrow);
        if (ec == http::error::header_limit) co_return co_await writeErrorAndClose(stream, 431);
        if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
            co_return co_await writeErrorAndClose(stream, 400);
        }
        if (ec) co_return;  // the client went away
        switch (requestFraming(parser.get())) {
        case RequestFraming::unsupportedCoding:
            co_return co_await writeErrorAndClose(stream, 501);
        case RequestFraming::malformed:
            co_return co_await writeErrorAndClose(stream, 400);
        case RequestFraming::byLength:
        case RequestFraming::chunked:
            break;
        }

        Exchange exchange(stream, buffer, parser, remote, local);
        if (!co_await runHandler(handler, exchange) || exchange.takenOver()) co_return;
        if (!exchange.headWritten()) {
            ResponseHead head;
            head.result(http::status::ok);
            co_await exchange.reply(std::move(head), {});
        }
        if (!exchange.finished()) co_return;  // the reply was abandoned
        if (!exchange.keepAlive()) co_return co_await closeTls(stream);
        if (!co_await discardBody(exchange)) co_return co_await closeTls(stream);
    }
}

asio::awaitable<void> serveConnection(tcp::socket socket, asio::ssl::context& tls,
                                      std::shared_ptr<const Handler> handler) {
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
    // Take what else has already arrived without waiting: the reactor is
    // only woken by new input, so an end that came with the first bytes
    // would otherwise never be seen.
    if (!rec) {
        socket.non_blocking(true, rec);
        while (!rec) {
            std::size_t n = socket.read_some(buffer.prepare(4096), rec);
            buffer.commit(n);
        }
        if (rec == asio::error::would_block) rec = {};
    }
    // The socket has nothing more to give once it reported its end, so a
    // client that left before finishing its hello fails the handshake here.
    if (rec) {
        logLine("http: TLS handshake error from " + endpointText(remote) + ": " + rec.message());
        co_return;
    }

    TlsStream stream(std::move(socket), tls);
    auto [hec, used] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, buffer.data(), noThrow);
    if (hec) {
        logLine("http: TLS handshake error from " + endpointText(remote) + ": " + hec.message());
        co_return;
    }
    buffer.consume(used);
    co_await serveRequests(stream, buffer, remote, local, *handler);
}

}  // namespace

HeadScanner::Verdict HeadScanner::scan(std::string_view text) {
    constexpr std::size_t maxLine = 65535;
    for (; scanned_ < text.size(); ++scanned_) {
        if (text[scanned_] != '\n') continue;
        if (scanned_ - lineStart_ > maxLine) return Verdict::tooLarge;
        bool blank = scanned_ == lineStart_ || (scanned_ == lineStart_ + 1 && text[lineStart_] == '\r');
        lineStart_ = scanned_ + 1;
        // Empty lines before the request line are skipped by the parser.
        if (blank && text.find_first_not_of("\r\n") < scanned_) return Verdict::complete;
    }
    if (text.size() - lineStart_ > maxLine || text.size() > maxHeaderBytes) return Verdict::tooLarge;
    return Verdict::more;
}

RequestFraming requestFraming(const RequestHead& head) {
    if (head.find(http::field::transfer_encoding) == head.end()) return RequestFraming::byLength;
    std::vector<std::string> codings = headerTokens(head, "Transfer-Encoding");
    if (codings.empty()) return RequestFraming::malformed;
    for (const auto& coding : codings) {
        // A coding may carry parameters ("name;p=v"); its name must be a token.
        std::string_view name = coding;
        name = trimSpace(name.substr(0, name.find(';')));
        if (!isToken(name)) return RequestFraming::malformed;
    }
    for (const auto& coding : codings)
        if (!beast::iequals(coding, "chunked")) return RequestFraming::unsupportedCoding;
    // Chunked applied twice cannot be what the client meant.
    return codings.size() == 1 ? RequestFraming::chunked : RequestFraming::malformed;
}

bool looksLikePlainHttp(std::string_view first) {
    if (first.size() < 5) return false;
    first = first.substr(0, 5);
    return first == "GET /" || first == "HEAD " || first == "POST " || first == "PUT /" ||
           first == "OPTIO";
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

boost::system::result<asio::ssl::context, std::string> makeServerTlsContext(X509* certificate,
                                                                             EVP_PKEY* key) {
    asio::ssl::context context(asio::ssl::context::tls_server);
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    // Renegotiation only serves to make a server work harder.
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_use_certificate(native, certificate) != 1) return openSslError("certificate");
    if (SSL_CTX_use_PrivateKey(native, key) != 1) return openSslError("private key");
    if (SSL_CTX_check_private_key(native) != 1) return openSslError("key does not match");
    return context;
}

boost::system::result<tcp::acceptor, std::string> listenOn(asio::io_context& io,
                                                            std::string_view host,
                                                            std::string_view port) {
    const std::string where = std::string(host) + ":" + std::string(port);
    // The system resolver wraps numbers past 65535 into the port range.
    if (!port.empty() && port.find_first_not_of("+-0123456789") == std::string_view::npos) {
        int number = -1;
        auto digits = port.front() == '+' ? port.substr(1) : port;
        auto [end, pec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (pec != std::errc{} || end != digits.data() + digits.size() || number < 0 ||
            number > 65535) {
            return where + ": invalid port";
        }
    }
    error_code ec;
    tcp::resolver resolver(io);
    auto found = resolver.resolve(tcp::v4(), host, port, tcp::resolver::numeric_host, ec);
    if (ec) return where + ": " + ec.message();
    if (found.empty()) return where + ": no address";
    const tcp::endpoint endpoint = found.begin()->endpoint();

    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return where + ": " + ec.message();
#ifdef _WIN32
    // Without exclusive use another program could bind the same port.
    BOOL exclusive = TRUE;
    ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
#else
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return where + ": " + ec.message();
    return acceptor;
}

asio::awaitable<error_code> serve(tcp::acceptor& acceptor, asio::ssl::context& tls,
                                  Handler handler) {
    auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_shared<const Handler>(std::move(handler));
    asio::steady_timer pause(executor);
    int failures = 0;
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(noThrow);
        if (ec == asio::error::connection_aborted) continue;  // the client gave up first
        if (ec && !isTemporary(ec)) co_return ec;
        if (ec) {
            auto delay = acceptRetryDelay(++failures);
            logLine("http: Accept error: " + ec.message() + "; retrying in " + durationText(delay));
            pause.expires_after(delay);
            co_await pause.async_wait(noThrow);
            continue;
        }
        failures = 0;
        asio::co_spawn(executor, serveConnection(std::move(socket), tls, shared), asio::detached);
    }
}

}  // namespace net
