#pragma once
// The target URL named on the command line, parsed once at start-up.

#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace front {

struct TargetUrl {
    std::string scheme;                   // in lower case
    std::optional<std::string> user;      // decoded; absent without user information
    std::optional<std::string> password;  // decoded; absent without a ":" in it
    std::string host;                     // host with its port, as written; escaped UTF-8 decoded
    std::string path;                     // decoded
    std::string rawQuery;
    std::string fragment;
};

// Accepts any URI reference of RFC 3986 (relative ones, texts without scheme
// or host, any scheme), except a host with a percent-escape of an ASCII
// character. A failure names the fault but never repeats the text, which may
// hold a password.
boost::system::result<TargetUrl, std::string> parseTargetUrl(std::string_view text);

}  // namespace front
