#pragma once
// Linux only: who holds a connection's client socket, for diagnostics and
// tests.

#include "procid/connection.hpp"

#include <vector>

namespace procid {

// Every process that holds the client side of the connection, by a full
// walk of /proc, in ascending pid order; empty when the socket is not
// found or cannot be inspected.
std::vector<Pid> socketHolders(const Connection& connection);

}  // namespace procid
