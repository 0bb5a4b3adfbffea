#pragma once
// A port number read from the digits a URL or a proxy list writes it in,
// for the layers that take upstream and proxy addresses apart.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace io {

// A port number written in decimal digits alone, 1 to 65535. (Boost.URL
// 1.81's port_number() keeps the low 16 bits of a larger number: 99999
// would be 34463.)
inline std::optional<std::uint16_t> portNumber(std::string_view digits) {
    unsigned value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, ec] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || ec != std::errc() || stop != end || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace io
