#pragma once
// The TLS listener: the server's TLS settings and its listening socket.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/result.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>

namespace server {

// TLS 1.2 and 1.3 with the library's default suites and groups, the one
// certificate and key, no client certificate and no application protocols.
boost::system::result<boost::asio::ssl::context, std::string> makeServerTlsContext(X509* certificate, EVP_PKEY* key);

// Opens a listener on host:port; the port text may be a service name. A port
// text with white space in it is refused.
boost::system::result<boost::asio::ip::tcp::acceptor, std::string> listenOn(boost::asio::io_context& io,
                                                                            std::string_view host,
                                                                            std::string_view port);

}  // namespace server
