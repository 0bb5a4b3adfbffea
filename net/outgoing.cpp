/*
 * Turns an outgoing request's path and query into the target for the request line. requestTarget
 * gets the path from escapedPath, which reuses the received escaping while it still matches the
 * decoded path and otherwise calls escapePath; the query is then added verbatim. The character
 * tests are layered: unreserved, kept by default, allowed when already escaped.
 */
#include "net/outgoing.hpp"

namespace net {

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// Characters a path keeps as they are in its default escaping.
bool keptInPath(unsigned char c) {
    if (isUnreserved(c)) return true;
    switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
        return true;
    default:
        return false;
    }
}

// Characters an escaped path may carry as they are.
bool allowedInEscapedPath(unsigned char c) {
    if (keptInPath(c)) return true;
    switch (c) {
    // '%' passes here; whether two hex digits follow it is checked by unescape.
    case '!': case '\'': case '(': case ')': case '*': case '[': case ']': case '%':
        return true;
    default:
        return false;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes percent-escapes; false on a malformed one.
bool unescape(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two more characters must follow: "%4" at the end of the text is refused.
        if (i + 2 >= text.size()) return false;
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// The escaped path to write: the received form when it still spells the
// decoded path, else the default escaping.
std::string escapedPath(const OutgoingRequest& request) {
    if (!request.rawPath.empty()) {
        bool valid = true;
        for (unsigned char c : request.rawPath) valid = valid && allowedInEscapedPath(c);
        std::string decoded;
        // "/a%2Fb" with the path "/a/b" is sent as received, so the escaped slash survives; once
        // the path becomes "/x/a/b", the two differ and the default escaping is used.
        if (valid && unescape(request.rawPath, decoded) && decoded == request.path) {
            return request.rawPath;
        }
    }
    // Kept literal, since escapePath would write it as "%2A".
    if (request.path == "*") return "*";
    return escapePath(request.path);
}

}  // namespace

std::string escapePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        if (keptInPath(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits, then the low: a space (0x20) becomes "%20".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string requestTarget(const OutgoingRequest& request) {
    std::string target = escapedPath(request);
    if (target.empty()) target = "/";
    // forceQuery keeps a bare "?" when the query is empty.
    if (request.forceQuery || !request.rawQuery.empty()) {
        target += '?';
        target += request.rawQuery;
    }
    return target;
}

}  // namespace net
