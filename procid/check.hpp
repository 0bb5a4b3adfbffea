#pragma once
// The client process check, for the request gate: is the local process at
// the other end of this connection an admitted client?

#include "procid/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>

namespace procid {

// true: the client is admitted; false: refuse the request. Runs the full
// lookup again for every request. `remote` is the client's address and port
// as the server sees them, `local` the address and port the connection was
// accepted on.
//
// Call it on the connection's executor; it resumes there. A cheap, verified
// answer is given in place; anything slower (on Linux, a walk of /proc) runs
// on a small worker pool owned by this module, so other connections are
// never held up.
boost::asio::awaitable<bool> checkClientProcess(boost::asio::ip::tcp::endpoint remote,
                                                boost::asio::ip::tcp::endpoint local);

// Both endpoints as IPv4 (an IPv4-mapped IPv6 address counts as IPv4);
// nullopt when either is not.
std::optional<Connection> connectionOf(const boost::asio::ip::tcp::endpoint& remote,
                                       const boost::asio::ip::tcp::endpoint& local);

}  // namespace procid
