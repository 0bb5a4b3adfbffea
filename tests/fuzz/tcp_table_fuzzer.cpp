// The TCP owner table parser, over arbitrary bytes, and the size-query and
// fetch loop that reads the table, with a fetch function driven by the
// input.
//
// Input (read with FuzzedDataProvider, which takes numbers from the end):
// the table bytes come first; the connection looked up (client address and
// port, server address and port), the number of fetch attempts, the table's
// length, and the fetch function's answers (how the table's size changes
// between calls, and whether a call fails) are taken from the end.

#include "procid/tcp_table.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

namespace {

procid::Endpoint4 endpoint(FuzzedDataProvider& input) {
    procid::Endpoint4 e;
    for (auto& byte : e.address) byte = input.ConsumeIntegral<std::uint8_t>();
    e.port = input.ConsumeIntegral<std::uint16_t>();
    return e;
}

// A stand-in for the system's table function. Each call may find the table
// grown or shrunk (connections come and go) or fail; on a fetch it writes
// as many bytes as it was told the buffer holds, so a buffer smaller than
// its stated size is an overflow the address sanitizer reports.
class FakeFetch {
public:
    FakeFetch(FuzzedDataProvider& input, std::span<const std::byte> table) : input_(input), table_(table) {}

    procid::FetchResult operator()(std::byte* buffer, std::uint32_t& size) {
        if (input_.ConsumeBool()) {
            // The table changed since the last call. Up to 64 KiB reaches
            // every path of the loop and keeps each run quick.
            current_ = input_.ConsumeIntegralInRange<std::uint32_t>(0, 1 << 16);
        }
        // One call in twenty fails; an exhausted input fails none.
        if (input_.ConsumeIntegralInRange(0, 19) == 19) return procid::FetchResult::failed;
        if (buffer == nullptr || size < current_) {
            size = current_;
            return procid::FetchResult::tooSmall;
        }
        std::memset(buffer, 0, size);
        const std::size_t copied = std::min<std::size_t>({size, current_, table_.size()});
        if (copied > 0) std::memcpy(buffer, table_.data(), copied);
        size = current_;
        return procid::FetchResult::written;
    }

private:
    FuzzedDataProvider& input_;
    std::span<const std::byte> table_;
    std::uint32_t current_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    procid::Connection connection;
    connection.client = endpoint(input);
    connection.server = endpoint(input);
    const int attempts = input.ConsumeIntegralInRange(0, 6);
    // The rest in front is the table; the fetch function reads its answers
    // from the back of what remains.
    const std::vector<std::uint8_t> rest =
        input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, input.remaining_bytes()));
    const std::span<const std::byte> table(reinterpret_cast<const std::byte*>(rest.data()), rest.size());

    // `rest` holds exactly the table's bytes: a read past them is a heap
    // overflow.
    (void)procid::findTableOwner(table, connection);

    FakeFetch fetch(input, table);
    if (auto fetched = procid::readTable(std::ref(fetch), std::chrono::milliseconds(10), attempts))
        (void)procid::findTableOwner(*fetched, connection);
    return 0;
}
