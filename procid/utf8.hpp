#pragma once
// Small UTF-8 and UTF-16 conversions shared by the name rules and the
// Windows image-name query.

#include <span>
#include <string>
#include <string_view>

namespace procid {

inline constexpr char32_t replacementCharacter = 0xFFFD;

// Appends the UTF-8 form of a code point (a surrogate or a value past
// U+10FFFF is written as U+FFFD).
void appendUtf8(std::string& out, char32_t c);

// Removes the first code point from non-empty `text` and returns it. A byte
// that does not start a valid, shortest-form sequence is removed alone and
// gives U+FFFD.
char32_t takeUtf8CodePoint(std::string_view& text);

// UTF-16 to UTF-8, stopping early at a NUL unit; an unpaired surrogate
// becomes U+FFFD.
std::string utf16ToUtf8(std::span<const char16_t> units);

}  // namespace procid
