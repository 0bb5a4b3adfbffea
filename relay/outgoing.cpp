#include "relay/outgoing.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

namespace relay {

namespace {

namespace urls = boost::urls;
namespace grammar = boost::urls::grammar;

// What a path keeps as it is in its default escaping.
constexpr auto keptInPath = urls::unreserved_chars + grammar::lut_chars("$&+,/:;=@");
// What an escaped path may carry as it is (with '%' for its escapes).
constexpr auto allowedInEscapedPath = keptInPath + grammar::lut_chars("!'()*[]%");

// The escaped path to write: the received form when it still spells the
// decoded path, else the default escaping.
std::string escapedPath(const OutgoingRequest& request) {
    const std::string_view raw = request.rawPath;
    if (!raw.empty() && grammar::find_if_not(raw.begin(), raw.end(), allowedInEscapedPath) == raw.end() &&
        decodePath(raw) == request.path)
        return request.rawPath;
    if (request.path == "*") return "*";
    return escapePath(request.path);
}

}  // namespace

std::string escapePath(std::string_view path) { return urls::encode(path, keptInPath); }

std::optional<std::string> decodePath(std::string_view escaped) {
    auto text = urls::make_pct_string_view(escaped);
    if (!text) return std::nullopt;
    return text->decode();
}

std::string requestTarget(const OutgoingRequest& request) {
    std::string target = escapedPath(request);
    if (target.empty()) target = "/";
    if (request.forceQuery || !request.rawQuery.empty()) {
        target += '?';
        target += request.rawQuery;
    }
    return target;
}

std::optional<std::string> absoluteTarget(const OutgoingRequest& request) {
    auto authority = urls::parse_authority(request.host);
    if (!authority) return std::nullopt;
    urls::url origin;
    origin.set_scheme_id(urls::scheme::http);
    origin.set_encoded_authority(authority->buffer());
    std::string target(origin.buffer());
    if (request.path != "*") target += requestTarget(request);
    return target;
}

}  // namespace relay
