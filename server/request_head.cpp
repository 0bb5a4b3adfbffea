/*
 * Finds the end of a request head in a buffer that is still filling, then judges the parsed head:
 * how its body is framed and whether its Host lines are acceptable. The scanner keeps its position
 * between calls, so each call must pass the same text from its first byte, possibly grown. The
 * other two functions keep no state.
 */
#include "server/request_head.hpp"

#include "http/text.hpp"

#include <vector>

namespace server {

HeadScanner::Verdict HeadScanner::scan(std::string_view text) {
    constexpr std::size_t maxLine = 65535;
    for (; scanned_ < text.size(); ++scanned_) {
        if (text[scanned_] != '\n') continue;
        if (scanned_ - lineStart_ > maxLine) return Verdict::tooLarge;
        const bool blank = scanned_ == lineStart_ || (scanned_ == lineStart_ + 1 && text[lineStart_] == '\r');
        const bool leading = lineStart_ == headStart_;
        lineStart_ = scanned_ + 1;
        if (!blank) continue;
        // In "\r\nGET / HTTP/1.1\r\n\r\n" the first blank line moves headStart_ to 2; the one at
        // 18 follows a request line and completes the head.
        if (!leading || ++leadingEmptyLines_ > maxLeadingEmptyLines) return Verdict::complete;
        headStart_ = lineStart_;
    }
    if (text.size() - lineStart_ > maxLine || text.size() > maxHeaderBytes) return Verdict::tooLarge;
    return Verdict::more;
}

RequestFraming requestFraming(const RequestHead& head) {
    auto [first, last] = head.equal_range(boost::beast::http::field::transfer_encoding);
    if (first == last) return RequestFraming::byLength;
    std::vector<std::string_view> codings;
    for (auto it = first; it != last; ++it)
        httpcore::forEachListElement(it->value(), [&](std::string_view coding) { codings.push_back(coding); });
    if (codings.empty()) return RequestFraming::malformed;
    for (std::string_view coding : codings) {
        // A coding may carry parameters ("name;p=v"); its name must be a token.
        if (!httpcore::isToken(httpcore::trimSpace(coding.substr(0, coding.find(';')))))
            return RequestFraming::malformed;
    }
    // The whole element is compared, so "chunked;a=b" is unsupported, as is "gzip, chunked".
    for (std::string_view coding : codings)
        if (!httpcore::equalsIgnoringCase(coding, "chunked")) return RequestFraming::unsupportedCoding;
    // Chunked applied twice cannot be what the client meant.
    return codings.size() == 1 ? RequestFraming::chunked : RequestFraming::malformed;
}

bool hasValidHostLines(const RequestHead& head) {
    const std::size_t lines = head.count(boost::beast::http::field::host);
    // Two Host lines fail in every version, even when equal; only HTTP/1.0 and older may omit it.
    return lines == 1 || (lines == 0 && head.version() < 11);
}

}  // namespace server
