/*
 * Encodes code points as UTF-8, decodes them one at a time, and turns UTF-16 into UTF-8 by joining
 * surrogate pairs and handing each code point to the encoder. Malformed input never stops a
 * conversion: it becomes U+FFFD and reading goes on.
 */
#include "procid/utf8.hpp"

namespace procid {

namespace {

bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

void appendUtf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacementCharacter;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC takes this branch and gives E2 82 AC: 4, 6 and 6 bits.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

char32_t takeUtf8CodePoint(std::string_view& text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t c = 0;
    // The least value that needs this length; E0 80 80 decodes to 0, below 0x800, and is refused
    // as overlong.
    char32_t smallest = 0;
    if (lead < 0x80) {
        text.remove_prefix(1);
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, c = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, c = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, c = lead & 0x07, smallest = 0x10000;
    }
    // Length 0 means a byte that cannot lead, such as a stray continuation byte or C0. A cut-off
    // E2 82 at the end gives two U+FFFD, one per byte.
    if (length == 0 || text.size() < length) {
        text.remove_prefix(1);
        return replacementCharacter;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (!isContinuation(b)) {
            // Only the lead goes, so the byte that broke the sequence is read afresh: E2 41 42
            // gives U+FFFD, then A and B.
            text.remove_prefix(1);
            return replacementCharacter;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // The lead byte alone cannot rule these out: ED A0 80 decodes to the surrogate D800, F4 90 80
    // 80 to 0x110000.
    if (c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        text.remove_prefix(1);
        return replacementCharacter;
    }
    text.remove_prefix(length);
    return c;
}

std::string utf16ToUtf8(std::span<const char16_t> units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size() && units[i] != 0; ++i) {
        const char32_t u = units[i];
        if (isHighSurrogate(u) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra increment then
            // skips the low unit.
            appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
            ++i;
        } else {
            appendUtf8(out, u);  // an unpaired surrogate comes out as U+FFFD
        }
    }
    return out;
}

}  // namespace procid
