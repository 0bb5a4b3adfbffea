#pragma once
// Reads the IPv4 TCP owner table in the layout Windows publishes
// (MIB_TCPTABLE_OWNER_PID): a 32-bit little-endian row count, then rows of
// 24 bytes (MIB_TCPROW_OWNER_PID). Plain byte arithmetic, so it is built and
// tested on every platform.

#include "procid/connection.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace procid {

inline constexpr std::size_t tcpTableHeaderSize = 4;
inline constexpr std::size_t tcpTableRowSize = 24;

// The owner of the row that is this very connection seen from the client:
// local address and port = the client's, remote address and port = the
// server's. The first such row in table order wins. nullopt when the table
// is shorter than 4 bytes, shorter than its row count says, or holds no
// such row.
//
// Matching the whole connection, not the local port alone, keeps another
// socket that happens to use the same port number (a listener, or a socket
// on another local address) from being taken for the client.
std::optional<Pid> findTableOwner(std::span<const std::byte> table, const Connection& connection);

// How one call of the system's table function went.
enum class FetchResult {
    written,   // the table is in the buffer
    tooSmall,  // the buffer is too small; the size variable holds the size needed
    failed,
};

// One call of the system's table function: fills `buffer` (which holds
// `size` bytes) or, with a null buffer, only reports the size needed in
// `size`.
using TableFetch = std::function<FetchResult(std::byte* buffer, std::uint32_t& size)>;

// How long readTable keeps trying while the table outgrows its buffer.
inline constexpr std::chrono::milliseconds tableReadLimit{2000};

// A size query, then a fetch. Connections come and go between the calls,
// and on a busy machine every fetch can find the table grown past the size
// the last call reported: so the buffer has room to spare (half again and a
// few hundred rows), and when the table still outgrew it the fetch is tried
// again with the size it reports plus the same room, for as long as `limit`
// allows (and at most `maxFetches` times), rather than refusing a client for
// it. nullopt when the size query reports 0, a fetch fails, or the limit
// passes.
std::optional<std::vector<std::byte>> readTable(const TableFetch& fetch,
                                                std::chrono::milliseconds limit = tableReadLimit,
                                                int maxFetches = 1000);

}  // namespace procid
