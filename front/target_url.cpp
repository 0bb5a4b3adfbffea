#include "front/target_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cctype>

namespace front {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool hasBadEscape(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return true;
    }
    return false;
}

// The port part of "scheme://authority..." when one is written.
std::optional<std::string_view> writtenPort(std::string_view text) {
    // The authority starts with "//" at the very start or right after the scheme.
    auto start = text.find("//");
    if (start == std::string_view::npos) return std::nullopt;
    auto before = text.substr(0, start);
    if (!before.empty() && (before.back() != ':' || before.find_first_of("/?#") != std::string_view::npos)) {
        return std::nullopt;
    }
    auto authority = text.substr(start + 2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    authority = authority.substr(authority.rfind('@') == std::string_view::npos
                                     ? 0
                                     : authority.rfind('@') + 1);
    auto close = authority.rfind(']');
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) {
        return std::nullopt;
    }
    return authority.substr(colon + 1);
}

std::string describeFailure(std::string_view text) {
    if (hasBadEscape(text)) return "invalid percent-escape";
    return "invalid URI syntax";
}

}  // namespace

boost::system::result<TargetUrl, std::string> parseTargetUrl(std::string_view text) {
    // A port must be digits; the parser would otherwise read a bad one as
    // part of the path.
    if (auto port = writtenPort(text)) {
        for (char c : *port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                return {boost::system::in_place_error, "invalid port"};
            }
        }
    }
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) return {boost::system::in_place_error, describeFailure(text)};
    const boost::urls::url_view& url = *parsed;

    TargetUrl target;
    target.scheme = url.scheme();
    if (url.has_userinfo()) {
        target.user = url.user();
        if (url.has_password()) target.password = url.password();
    }
    target.host = url.encoded_host().decode();
    if (url.has_port()) target.host += ":" + std::string(url.port());
    target.path = url.path();
    target.rawQuery = url.encoded_query();
    target.fragment = url.fragment();
    return target;
}

}  // namespace front
