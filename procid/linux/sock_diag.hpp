#pragma once
// Finds the client side of one loopback TCP connection with a single
// NETLINK_SOCK_DIAG exact lookup: the kernel hashes the 4-tuple, so the cost
// does not grow with the number of sockets on the machine.

#include "procid/connection.hpp"

#include <cstdint>
#include <optional>

namespace procid::sockdiag {

struct SocketIdentity {
    std::uint64_t cookie = 0;  // never reused while the system runs
    std::uint32_t inode = 0;   // names the socket in /proc/<pid>/fd
    std::uint32_t uid = 0;     // the user that created the socket
};

// The live socket whose local end is connection.client and whose remote end
// is connection.server. An IPv4 query also finds a client that connected
// from an IPv6 socket to the IPv4-mapped server address. nullopt when there
// is no such socket, when it has no inode any more (closed by its owner,
// or in TIME_WAIT), or when the query fails.
std::optional<SocketIdentity> findClientSocket(const Connection& connection);

}  // namespace procid::sockdiag
