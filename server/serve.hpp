#pragma once
// The HTTP/1.1 server: accepts connections on the TLS listener and serves
// each in a coroutine of its own. Requests on a connection run one after
// another, each handed to that connection's request handler.

#include "server/exchange.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace server {

// Serves one request; made for one connection, whose requests it serves
// one after another (so it may keep what it learns of the connection).
using RequestHandler = std::function<boost::asio::awaitable<void>(Exchange&)>;
// Makes the request handler of each accepted connection, from the client's
// address and the address the connection was accepted on.
using ConnectionHandlers = std::function<RequestHandler(const boost::asio::ip::tcp::endpoint& remote,
                                                        const boost::asio::ip::tcp::endpoint& local)>;

// Accepts and serves connections until accepting fails for good; returns
// that failure. Temporary accept failures are logged and retried.
boost::asio::awaitable<boost::system::error_code> serve(boost::asio::ip::tcp::acceptor& acceptor,
                                                        boost::asio::ssl::context& tls, ConnectionHandlers handlers);

// The pause before the next accept after `failures` temporary failures in a
// row: 5 ms, doubling, at most 1 s. Written as "5ms" ... "1s".
std::chrono::milliseconds acceptRetryDelay(int failures);
std::string durationText(std::chrono::milliseconds delay);

// Whether the first five bytes a client sent begin a plain HTTP request line.
bool looksLikePlainHttp(std::string_view firstBytes);

}  // namespace server
