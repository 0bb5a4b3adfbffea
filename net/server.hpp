#pragma once
// The HTTPS server: a TLS listener on one address and an HTTP/1.1 server
// that hands every request to one handler. Each connection is served by a
// coroutine of its own; requests on a connection run one after another.

#include "net/exchange.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/result.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <string>
#include <string_view>

namespace net {

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

// TLS 1.2 and 1.3 with the library's default suites and groups, the one
// certificate and key, no client certificate and no application protocols.
boost::system::result<asio::ssl::context, std::string> makeServerTlsContext(X509* certificate,
                                                                             EVP_PKEY* key);

// Opens a listener on host:port; the port text may be a service name.
boost::system::result<tcp::acceptor, std::string> listenOn(asio::io_context& io,
                                                            std::string_view host,
                                                            std::string_view port);

// Accepts and serves connections until accepting fails for good; returns
// that failure. Temporary accept failures are logged and retried.
asio::awaitable<error_code> serve(tcp::acceptor& acceptor, asio::ssl::context& tls,
                                  Handler handler);

// The pause before the next accept after `failures` temporary failures in a
// row: 5 ms, doubling, at most 1 s. Written as "5ms" ... "1s".
std::chrono::milliseconds acceptRetryDelay(int failures);
std::string durationText(std::chrono::milliseconds delay);

// Whether the first five bytes a client sent begin a plain HTTP request line.
bool looksLikePlainHttp(std::string_view firstBytes);

// Finds where a request head ends in what has been read of it so far,
// before the parser sees it: the parser's field container cannot hold a line
// over 64 KiB (it throws), so such a head is refused first, as is one past
// maxHeaderBytes.
class HeadScanner {
public:
    enum class Verdict { more, complete, tooLarge };
    // `buffered` starts with the head and grows between calls; scanning
    // resumes where the last call stopped.
    Verdict scan(std::string_view buffered);

private:
    std::size_t scanned_ = 0;
    std::size_t lineStart_ = 0;
};

// How a request's Transfer-Encoding frames its body. Only "chunked" is
// understood: with another coding (501) or a malformed list (400) the bytes
// after the head cannot be framed, so nothing of them may be relayed.
enum class RequestFraming { byLength, chunked, unsupportedCoding, malformed };
RequestFraming requestFraming(const RequestHead& head);

}  // namespace net
