/*
 * Decides from a request's fate, and after a cut-off also from its method, whether it may go
 * again, and words the log line for it.
 */
#include "transport/resend.hpp"

#include <array>

namespace transport {

bool idempotent(std::string_view method) {
    // Compared byte for byte, as HTTP methods are case-sensitive: "get" is not found, so it does
    // not go again after a cutOff.
    static constexpr std::array<std::string_view, 6> methods{"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
    for (std::string_view m : methods)
        if (m == method) return true;
    return false;
}

bool mayResend(const ResendCase& c) {
    // Outranks the cause: even a notSent PUT stays down once some of its body was read.
    if (c.resent || c.bodyRead) return false;
    switch (c.what) {
    case Unanswered::notSent:
    case Unanswered::refused:
        return true;
    case Unanswered::cutOff:
        return idempotent(c.method);
    case Unanswered::otherwise:
        return false;
    }
    return false;
}

std::string resendLine(std::string_view method, Unanswered what) {
    // The last text also catches otherwise, so the line holds true only for a case mayResend
    // accepted.
    const char* why = what == Unanswered::notSent   ? "the upstream's connection began to end before it was sent"
                      : what == Unanswered::refused ? "the upstream refused it unprocessed"
                                                    : "a reused connection closed before any answer";
    // The method is the client's: only a token of its own letters gets here.
    return "http: sending the request again: " + std::string(method) + ", " + why;
}

}  // namespace transport
