#pragma once
// What the server decides about a request head before anything else sees
// it: where it ends and whether it is too large, and how its body is framed.

#include "server/exchange.hpp"

#include <string_view>

namespace server {

// Finds where a request head ends in what has been read of it so far,
// before the parser sees it: the parser's field container cannot hold a line
// over 64 KiB (it throws), so such a head is refused first, as is one past
// maxHeaderBytes. Each byte is looked at once, whatever the input.
class HeadScanner {
public:
    enum class Verdict { more, complete, tooLarge };
    // A few empty lines before the request line are ignored (RFC 9112,
    // section 2.2: a client may send a CRLF after a body); with more, the
    // head is complete at once and the parser refuses it.
    static constexpr int maxLeadingEmptyLines = 4;

    // `buffered` starts with the head and grows between calls; scanning
    // resumes where the last call stopped.
    Verdict scan(std::string_view buffered);
    // The bytes of ignored empty lines before the head, which the parser
    // would refuse: the caller drops them before parsing.
    std::size_t leadingEmptyBytes() const { return headStart_; }

private:
    std::size_t scanned_ = 0;
    std::size_t lineStart_ = 0;
    std::size_t headStart_ = 0;
    int leadingEmptyLines_ = 0;
};

// How a request's Transfer-Encoding frames its body. Only "chunked" is
// understood: with another coding (501) or a malformed list (400) the bytes
// after the head cannot be framed, so nothing of them may be relayed.
enum class RequestFraming { byLength, chunked, unsupportedCoding, malformed };
RequestFraming requestFraming(const RequestHead& head);

// Whether the head has the Host lines RFC 9112 (3.2) asks for: exactly one,
// or none in an HTTP/1.0 request. Any other count is answered 400 before the
// gate sees the request.
bool hasValidHostLines(const RequestHead& head);

}  // namespace server
