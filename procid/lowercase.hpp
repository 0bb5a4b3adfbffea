#pragma once
// Unicode lower-casing with the simple (one code point to one code point)
// mapping of the Unicode Character Database. The table is compiled in, so
// every platform lowers text the same way, whatever its locale.

#include <string>
#include <string_view>

namespace procid {

// The simple lower-case mapping of one code point; code points without one
// map to themselves.
char32_t toLowerCodePoint(char32_t c);

// Lowers UTF-8 text code point by code point. Bytes that do not form valid
// UTF-8 each become U+FFFD.
std::string lowerUtf8(std::string_view text);

}  // namespace procid
