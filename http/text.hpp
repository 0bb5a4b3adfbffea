#pragma once
// The text of HTTP heads as every side reads it: spaces trimmed, names and
// tokens compared, comma lists split, tokens checked; and a value made safe
// to quote in a log line.

#include <cstddef>
#include <string>
#include <string_view>

namespace httpcore {

// `text` without leading and trailing spaces and tabs.
constexpr std::string_view trimSpace(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether two texts are equal but for the case of ASCII letters, as HTTP
// compares names and tokens. Beast 1.81's iequals reads one byte past both
// texts when they differ only in the case of their last letter, which is
// out of bounds for a view into a buffer: it is not used.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Calls `each` with every element of a comma-separated list, trimmed;
// empty elements are skipped.
template <class Each>
void forEachListElement(std::string_view list, Each&& each) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view element = trimSpace(list.substr(0, comma));
        if (!element.empty()) each(element);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

// An HTTP token (a header name, a coding name): one or more of
// "!#$%&'*+-.^_`|~", digits and letters.
constexpr bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        bool letterOrDigit = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
        if (!letterOrDigit && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    return true;
}

// Printable ASCII, space included.
bool isPrintableAscii(std::string_view text);

// `text` in double quotes, with quotes, backslashes and unprintable bytes
// escaped, so that it is safe in a log line.
std::string quoted(std::string_view text);

}  // namespace httpcore
