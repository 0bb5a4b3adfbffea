/*
 * Prepares what a TLS server needs before it can accept: a context holding its certificate and
 * key, and a bound, listening TCP socket. The two functions are independent and share no state.
 * Each returns either the finished object or a message naming the step or the host:port that
 * failed, and gives up at the first failure that matters.
 */
#include "server/listener.hpp"

#include "io/error_text.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <charconv>

namespace server {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Takes the oldest entry of OpenSSL's per-thread error queue as the detail and drops the rest, so
// that a later failure on this thread is not reported with a stale reason. With an empty queue the
// message is `what` alone.
std::string openSslError(std::string_view what) {
    char text[256] = "";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    std::string message(what);
    if (text[0] != '\0') message += std::string(": ") + text;
    return message;
}

}  // namespace

boost::system::result<asio::ssl::context, std::string> makeServerTlsContext(X509* certificate, EVP_PKEY* key) {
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

boost::system::result<tcp::acceptor, std::string> listenOn(asio::io_context& io, std::string_view host,
                                                           std::string_view port) {
    const std::string where = std::string(host) + ":" + std::string(port);
    // The system resolver skips white space before a number, and no service
    // name holds any: " 34604" is a typing slip, not a port.
    if (port.find_first_of(" \t\n\v\f\r") != std::string_view::npos) return where + ": invalid port";
    // The system resolver wraps numbers past 65535 into the port range.
    if (!port.empty() && port.find_first_not_of("+-0123456789") == std::string_view::npos) {
        int number = -1;
        // from_chars accepts a minus sign but no plus, so one plus is removed first: "+443" gives
        // 443, "-1" parses and fails the range check, and "4+4" stops before its end. Port 0
        // passes, which lets the system pick a free port.
        auto digits = port.front() == '+' ? port.substr(1) : port;
        auto [end, pec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (pec != std::errc{} || end != digits.data() + digits.size() || number < 0 || number > 65535) {
            return where + ": invalid port";
        }
    }
    error_code ec;
    tcp::resolver resolver(io);
    // numeric_host admits only a literal address, so this blocking call does no name lookup for
    // the host.
    auto found = resolver.resolve(tcp::v4(), host, port, tcp::resolver::numeric_host, ec);
    if (ec) return where + ": " + io::errorText(ec);
    if (found.empty()) return where + ": no address";
    const tcp::endpoint endpoint = found.begin()->endpoint();

    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return where + ": " + io::errorText(ec);
#ifdef _WIN32
    // Without exclusive use another program could bind the same port.
    BOOL exclusive = TRUE;
    ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
#else
    // An error here does not stop the listener, since bind overwrites ec.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    acceptor.bind(endpoint, ec);
    // Skipped after a failed bind, so that ec still holds the bind error for the message.
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return where + ": " + io::errorText(ec);
    return acceptor;
}

}  // namespace server
