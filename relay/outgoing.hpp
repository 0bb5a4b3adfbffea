#pragma once
// The relay's copy of an incoming request, in the form a rewriter edits it
// before it is sent upstream. The incoming request itself is never changed.

#include <boost/beast/http/fields.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

struct OutgoingRequest {
    std::string method;
    std::string scheme;                 // URL scheme
    std::string host;                   // URL host, with its port when one was written
    std::string path;                   // decoded path
    std::string rawPath;                // the escaped path as received; written only when it
                                        // is a valid escaping of `path`
    std::string rawQuery;               // without the "?"
    bool forceQuery = false;            // a "?" with nothing after it
    std::string hostHeader;             // the Host header's value
    boost::beast::http::fields header;  // every other header, in arrival order
};

using Rewriter = std::function<void(OutgoingRequest&)>;

// The origin-form request target: the escaped path ("/" when empty), then
// "?" and the raw query when there is one.
std::string requestTarget(const OutgoingRequest& request);

// The absolute-form request target an HTTP proxy is sent for an http
// upstream: "http://" and the host as written, then the origin-form target
// (for "*", the authority alone: RFC 9112, 3.2.4). Nullopt when the host is
// no valid authority.
std::optional<std::string> absoluteTarget(const OutgoingRequest& request);

// The path in its default escaping: everything but unreserved characters and
// "$&+,/:;=@" is percent-encoded.
std::string escapePath(std::string_view path);

// What an escaped path from a request spells. Incoming text may hold a
// malformed escape ("%zz", a lone "%"): such a path is not an escaping of
// anything, so nullopt, and the text stands for itself.
std::optional<std::string> decodePath(std::string_view escaped);

}  // namespace relay
