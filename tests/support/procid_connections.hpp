#pragma once
// Loopback connections in the terms of the client process check: the
// connection as the server sees it, and its ends as Asio endpoints.

#include "procid/connection.hpp"
#include "support/sockets.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <netinet/in.h>

#include <utility>

namespace relay_test {

procid::Endpoint4 endpointOf(const sockaddr_in& address);

boost::asio::ip::tcp::endpoint asioEndpoint(const procid::Endpoint4& endpoint);

// The accepted side of the next connection on `listener`, and that
// connection as the server sees it.
std::pair<Fd, procid::Connection> acceptOne(int listener);

}  // namespace relay_test
