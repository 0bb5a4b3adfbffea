#include "front/target_url.hpp"

#include "http/limits.hpp"

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/grammar/digit_chars.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pct_encoded_rule.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

namespace front {

namespace {

namespace urls = boost::urls;
namespace grammar = boost::urls::grammar;

template <class T>
using Result = boost::system::result<T, std::string>;

// A failure of any Result: `return {fault, "text"};`
constexpr auto fault = boost::system::in_place_error;

// The parser's fault in words that never quote the text.
std::string describeFailure(std::string_view text) {
    if (!urls::make_pct_string_view(text)) return "invalid percent-escape";
    return "invalid URI syntax";
}

// The host and port of an authority and the path after it, all encoded.
struct HostPortPath {
    std::string host;
    std::optional<std::string> port;
    std::string_view path;
};

bool isPort(std::string_view text) {
    return grammar::find_if_not(text.begin(), text.end(), grammar::digit_chars) == text.end();
}

// Boost.URL 1.81 ends a host or port at the first character it cannot hold
// and reads what follows as the path, although after an authority the path
// must be empty or begin with "/". So "u:pw@Tail@host/" came out as host
// "Tail" and "h:8x0/" as port 8. What stands before the first "/" of such a
// path belongs to the authority and makes it invalid, with one exception:
// the parser takes an IPv4 address at the start of a longer name, so
// "10.0.0.1.example" came out as 10.0.0.1 and a path ".example". That host
// is read again as the name it is.
Result<HostPortPath> hostPortPath(const urls::url_view& url) {
    const std::string_view path = url.encoded_path();
    const std::size_t slash = std::min(path.find('/'), path.size());
    const std::string_view stray = path.substr(0, slash);
    HostPortPath read{std::string(url.encoded_host()), std::nullopt, path.substr(slash)};
    if (url.has_port()) read.port = url.port();
    if (stray.empty()) return read;
    if (url.has_port()) return {fault, "invalid port"};
    if (url.host_type() != urls::host_type::ipv4) return {fault, "invalid authority"};

    const std::string hostPort = read.host + std::string(stray);
    const std::size_t colon = hostPort.find(':');
    read.host = hostPort.substr(0, colon);
    constexpr auto regNameChars = urls::unreserved_chars + urls::sub_delim_chars;
    if (!grammar::parse(read.host, urls::pct_encoded_rule(regNameChars))) return {fault, "invalid authority"};
    if (colon != std::string::npos) {
        read.port = hostPort.substr(colon + 1);
        if (!isPort(*read.port)) return {fault, "invalid port"};
    }
    return read;
}

// Whether a percent-escape in an encoded host stands for an ASCII byte. A
// name holds its ASCII characters as they are: an escaped one either makes
// the text name a host it does not show, or is one no host name holds and
// every request would fail on. Escaped UTF-8 of an international name is
// decoded.
bool escapesAscii(std::string_view host) {
    for (std::size_t at = host.find('%'); at != std::string_view::npos; at = host.find('%', at + 3)) {
        if (grammar::hexdig_value(host[at + 1]) < 8) return true;
    }
    return false;
}

// Text the parser has already checked; nullopt is never expected.
std::optional<std::string> decoded(std::string_view encoded) {
    auto text = urls::make_pct_string_view(encoded);
    if (!text) return std::nullopt;
    return text->decode();
}

std::string lowerCase(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) { return grammar::to_lower(c); });
    return lowered;
}

}  // namespace

boost::system::result<TargetUrl, std::string> parseTargetUrl(std::string_view text) {
    auto parsed = urls::parse_uri_reference(text);
    if (!parsed) return {fault, describeFailure(text)};
    const urls::url_view& url = *parsed;

    TargetUrl target;
    // Schemes are case-insensitive; the proxy choice and the transport
    // compare them in lower case.
    target.scheme = lowerCase(url.scheme());
    if (url.has_userinfo()) {
        target.user = url.user();
        if (url.has_password()) target.password = url.password();
    }
    target.path = url.path();
    if (url.has_authority()) {
        auto read = hostPortPath(url);
        if (!read) return {fault, read.error()};
        if (escapesAscii(read->host)) return {fault, "invalid host: escaped ASCII character"};
        auto host = decoded(read->host);
        auto path = decoded(read->path);
        if (!host || !path) return {fault, "invalid percent-escape"};
        target.host = *host;
        if (read->port) target.host += ":" + *read->port;
        target.path = *path;
    }
    target.rawQuery = url.encoded_query();
    target.fragment = url.fragment();
    // Host and Authorization are header fields, which hold at most 65,533
    // bytes: a longer one could never be sent.
    constexpr std::size_t maxField = httpcore::maxFieldValue;
    if (target.host.size() > maxField) return {fault, "host too long"};
    std::size_t credentials = target.user.value_or("").size() + 1 + target.password.value_or("").size();
    if (6 + 4 * ((credentials + 2) / 3) > maxField) return {fault, "user information too long"};
    return target;
}

}  // namespace front
