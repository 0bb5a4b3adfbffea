#pragma once
// The two Windows lookups of the client check, and a count of the owner
// table's reads, for tests and the benchmark.

#include "procid/connection.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace procid {

// The owner of the row of the IPv4 TCP owner table that is this very
// connection: local address and port the client's, remote address and port
// the server's (findTableOwner). The client's port alone would also match a
// listener or a socket on another address with that port number; the name,
// which speaks of the port, is the one the system's design gives this
// lookup. nullopt when the table cannot be read or has no such row.
std::optional<Pid> getPIDFromClientPort(const Connection& connection);

// The full path of the process's executable, from OpenProcess (0x0410 and
// SYNCHRONIZE) and QueryFullProcessImageNameW; empty when it cannot be read,
// and when the process has ended (an ended process can still be opened while
// a handle to it is held anywhere). The handle is closed on every path.
std::string getProcessPath(Pid pid);

// How many times this process has read the owner table (each
// getPIDFromClientPort, whether or not the read succeeded): the tests and
// the benchmark count what each request costs.
std::uint64_t ownerTableReads();

}  // namespace procid
