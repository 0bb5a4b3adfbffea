/*
 * Tests and escapes text byte by byte, taking space to "~" as printable.
 */
#include "http/text.hpp"

#include <cstdio>

namespace httpcore {

bool isPrintableAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c < ' ' || c > '~') return false;
    return true;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    // Unsigned, so a byte from 0x80 up compares above "~" and %02x prints just two digits: 0xC3
    // becomes \xc3.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < ' ' || c > '~') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace httpcore
