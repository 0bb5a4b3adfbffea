/*
 * Fetches a raw TCP owner table through a caller's function and finds in it the process that owns
 * one connection. readTable returns its buffer at the full allocated size, spare room included, so
 * findTableOwner goes by the row count in the header, not by the buffer's length, to know where
 * the rows end. Bounds are checked once, before the first row is read.
 */
#include "procid/tcp_table.hpp"

#include <algorithm>
#include <cstdint>

namespace procid {

namespace {

// Offsets inside one row.
constexpr std::size_t localAddressAt = 4;
constexpr std::size_t localPortAt = 8;
constexpr std::size_t remoteAddressAt = 12;
constexpr std::size_t remotePortAt = 16;
constexpr std::size_t owningPidAt = 20;

// Built from single bytes, so neither the host's byte order nor alignment matters: 10 27 00 00
// gives 0x2710. The caller makes sure that at + 3 lies inside the span.
std::uint32_t readLittleEndian32(std::span<const std::byte> bytes, std::size_t at) {
    return std::to_integer<std::uint32_t>(bytes[at]) | std::to_integer<std::uint32_t>(bytes[at + 1]) << 8 |
           std::to_integer<std::uint32_t>(bytes[at + 2]) << 16 | std::to_integer<std::uint32_t>(bytes[at + 3]) << 24;
}

// Addresses are stored in network order, ports as network-order 16 bits at
// the start of a 32-bit field.
bool holdsEndpoint(std::span<const std::byte> row, std::size_t addressAt, std::size_t portAt,
                   const Endpoint4& endpoint) {
    for (std::size_t i = 0; i < endpoint.address.size(); ++i) {
        if (std::to_integer<std::uint8_t>(row[addressAt + i]) != endpoint.address[i]) return false;
    }
    // Bytes 1F 90 give 31 * 256 + 144 = 8080; the field's other two bytes are not looked at.
    const unsigned port = std::to_integer<unsigned>(row[portAt]) * 256 + std::to_integer<unsigned>(row[portAt + 1]);
    return port == endpoint.port;
}

}  // namespace

std::optional<Pid> findTableOwner(std::span<const std::byte> table, const Connection& connection) {
    if (table.size() < tcpTableHeaderSize) return std::nullopt;
    const std::uint32_t count = readLittleEndian32(table, 0);
    // Compared by division so that a huge count cannot overflow.
    if ((table.size() - tcpTableHeaderSize) / tcpTableRowSize < count) return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i) {
        // In range thanks to the count check: 52 bytes hold (52 - 4) / 24 = 2 rows, so a count of
        // 3 is refused.
        const auto row = table.subspan(tcpTableHeaderSize + std::size_t{i} * tcpTableRowSize, tcpTableRowSize);
        if (holdsEndpoint(row, localAddressAt, localPortAt, connection.client) &&
            holdsEndpoint(row, remoteAddressAt, remotePortAt, connection.server))
            return readLittleEndian32(row, owningPidAt);
    }
    return std::nullopt;
}

std::optional<std::vector<std::byte>> readTable(const TableFetch& fetch, std::chrono::milliseconds limit,
                                                int maxFetches) {
    constexpr std::uint64_t spareRows = 256;
    const auto end = std::chrono::steady_clock::now() + limit;
    std::uint32_t size = 0;
    fetch(nullptr, size);  // only the size it reports counts
    for (int fetches = 0; size != 0 && fetches < maxFetches; ++fetches) {
        // A reported 1000 bytes becomes 1000 + 500 + 256 * 24 = 7644.
        const std::uint64_t roomy = size + size / 2 + spareRows * tcpTableRowSize;
        std::vector<std::byte> table(static_cast<std::size_t>(std::min<std::uint64_t>(roomy, UINT32_MAX)));
        size = static_cast<std::uint32_t>(table.size());
        switch (fetch(table.data(), size)) {
        case FetchResult::written:
            return table;
        case FetchResult::tooSmall:
            // The clock is read only after a fetch that was too small, so a table that arrives
            // late is still returned.
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            continue;
        case FetchResult::failed:
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace procid
