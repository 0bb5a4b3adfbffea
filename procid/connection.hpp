#pragma once
// The identity of one loopback TCP connection as both ends see it, and the
// process identifier the owner lookups speak of.

#include <array>
#include <cstdint>

namespace procid {

// A process identifier as the system reports it (a Windows process id, a
// Linux pid).
using Pid = std::uint32_t;

// An IPv4 endpoint. The address bytes are in network order (127.0.0.1 is
// {127, 0, 0, 1}); the port is a plain number.
struct Endpoint4 {
    std::array<std::uint8_t, 4> address{};
    std::uint16_t port = 0;

    friend bool operator==(const Endpoint4&, const Endpoint4&) = default;
};

// One connection: `client` is the address and port the client's socket is
// bound to (what the server sees as the remote end), `server` the address
// and port the server accepted it on.
struct Connection {
    Endpoint4 client;
    Endpoint4 server;

    friend bool operator==(const Connection&, const Connection&) = default;
};

}  // namespace procid
