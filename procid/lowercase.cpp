#include "procid/lowercase.hpp"

#include "procid/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace procid {

namespace {

// Every `stride`-th code point from `first` to `last` lowers to itself plus
// `delta`. Ranges are sorted and do not overlap.
struct LowerRange {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::uint8_t stride;
};

// Unicode 15.0.
constexpr LowerRange lowerRanges[] = {
#include "procid/lowercase_table.inc"
};

}  // namespace

char32_t toLowerCodePoint(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    // The first range that ends at or after c is the only one that can hold it.
    const auto range = std::lower_bound(std::begin(lowerRanges), std::end(lowerRanges), c,
                                        [](const LowerRange& r, char32_t v) { return r.last < v; });
    if (range == std::end(lowerRanges) || c < range->first || (c - range->first) % range->stride != 0) return c;
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + range->delta);
}

std::string lowerUtf8(std::string_view text) {
    std::string lowered;
    lowered.reserve(text.size());
    while (!text.empty()) {
        appendUtf8(lowered, toLowerCodePoint(takeUtf8CodePoint(text)));
    }
    return lowered;
}

}  // namespace procid
