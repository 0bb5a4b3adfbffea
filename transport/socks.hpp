#pragma once
// A connection through a SOCKS proxy (SOCKS 4 and 4a, RFC 1928's SOCKS 5
// with RFC 1929's user name and password): once the proxy has connected,
// the stream's bytes reach the upstream as they are.

#include "transport/connector.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <string>

namespace transport {

// Asks `proxy`, at the other end of `stream`, to connect to the route's
// upstream. SOCKS 4 and 5 are given an address, resolved here by `resolver`;
// 4a and 5h the name, for the proxy to resolve.
boost::asio::awaitable<boost::system::result<void, std::string>> openSocks(UpstreamStream& stream,
                                                                           boost::asio::ip::tcp::resolver& resolver,
                                                                           const Route& route, const SocksProxy& proxy);

}  // namespace transport
