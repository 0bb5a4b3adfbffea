#pragma once
// When a request that got no answer may go to the upstream again: one rule
// for HTTP/1.1 and HTTP/2.
//
// A proxy must not repeat on its own what the upstream may already have
// acted on (RFC 9110, 9.2.2; RFC 9112, 9.3.1). So a request goes again only
// when the upstream certainly did nothing with it (it was never sent, or
// the upstream said it processed none of it: RFC 9113, 8.7), or when its
// method is idempotent and a reused connection failed before any byte of an
// answer, the one case in which HTTP/1.1 cannot tell. It goes again once,
// and only while none of its body has been read from the client, which
// could not be read twice.

#include <string>
#include <string_view>

namespace transport {

// What became of a request that got no answer.
enum class Unanswered {
    notSent,    // nothing of it left the relay (an HTTP/2 session began to end under it)
    refused,    // the upstream processed none of it (REFUSED_STREAM, above a GOAWAY's last stream)
    cutOff,     // a reused connection ended before any byte of an answer
    otherwise,  // anything else: the upstream may have acted on it
};

struct ResendCase {
    std::string_view method;
    Unanswered what = Unanswered::otherwise;
    bool bodyRead = false;  // some of the client's body was read for this request
    bool resent = false;    // it went again once already
};

// GET, HEAD, OPTIONS, TRACE, PUT and DELETE (RFC 9110, 9.2.2).
bool idempotent(std::string_view method);

bool mayResend(const ResendCase& c);

// The log line for a request that goes again, saying why.
std::string resendLine(std::string_view method, Unanswered what);

}  // namespace transport
