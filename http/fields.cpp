/*
 * Puts header names into canonical case and searches comma lists; hasToken works on headerTokens'
 * output, so both see the same trimmed, non-empty elements.
 */
#include "http/fields.hpp"

#include "http/text.hpp"

namespace httpcore {

std::string canonicalHeaderName(std::string_view name) {
    std::string out(name);
    if (!isToken(name)) return out;
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        // The letter after a hyphen is raised and others lowered: "x-REQUEST-id" becomes
        // "X-Request-Id".
        upper = c == '-';
    }
    return out;
}

std::vector<std::string> headerTokens(const boost::beast::http::fields& fields, std::string_view name) {
    std::vector<std::string> tokens;
    // A header may be repeated; the range covers its every occurrence, whatever the case of the
    // name.
    auto [first, last] = fields.equal_range(name);
    for (auto it = first; it != last; ++it)
        forEachListElement(it->value(), [&](std::string_view token) { tokens.emplace_back(token); });
    return tokens;
}

bool hasToken(const boost::beast::http::fields& fields, std::string_view name, std::string_view token) {
    for (const auto& t : headerTokens(fields, name))
        if (equalsIgnoringCase(t, token)) return true;
    return false;
}

}  // namespace httpcore
