#pragma once
// The client process check, for the request gate: is the local process at
// the other end of this connection an admitted client?

#include "procid/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>

namespace procid {

struct ClientOwner;

// The client process check for one connection: made when the connection is
// accepted, kept as long as it lives, released with it. What a lookup learnt
// about the connection's owner is reused by its later requests: on Windows
// the owner table is read once, and a keep-alive request asks only whether
// the admitted owner, whose handle is kept, still runs; on Linux the
// client's socket is looked up once, and a keep-alive request re-verifies
// the process found holding it with two system calls. A refusal is made
// afresh for every request, like an admission.
class ClientCheck {
public:
    // `remote` is the client's address and port as the server sees them,
    // `local` the address and port the connection was accepted on. Makes
    // no system call.
    ClientCheck(boost::asio::ip::tcp::endpoint remote, boost::asio::ip::tcp::endpoint local);
    ~ClientCheck();
    ClientCheck(const ClientCheck&) = delete;
    ClientCheck& operator=(const ClientCheck&) = delete;

    // true: admitted. Call it on the connection's executor (never two at
    // once for one object); it resumes there. A cheap, verified answer is
    // given in place; anything slower (a read of the owner table on Windows,
    // a walk of /proc on Linux) runs on a small worker pool owned by this
    // module, so other connections are never held up.
    boost::asio::awaitable<bool> admits();

private:
    // Shared with a lookup still running on the worker pool, which may
    // outlive this object when the connection is torn down meanwhile.
    std::shared_ptr<ClientOwner> owner_;  // null when the connection is not IPv4 at both ends
};

// Both endpoints as IPv4 (an IPv4-mapped IPv6 address counts as IPv4);
// nullopt when either is not.
std::optional<Connection> connectionOf(const boost::asio::ip::tcp::endpoint& remote,
                                       const boost::asio::ip::tcp::endpoint& local);

}  // namespace procid
