#include "transport/proxy_route.hpp"

#include "http/text.hpp"
#include "io/base64.hpp"
#include "io/text.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>
#include <utility>
#include <variant>

namespace transport {

namespace {

namespace urls = boost::urls;
namespace ip = boost::asio::ip;
using error_code = boost::system::error_code;

constexpr auto fault = boost::system::in_place_error;

// The proxy a URL's scheme names, at the scheme's default port; nullopt for
// a scheme that names none.
std::optional<Proxy> proxyNamedBy(std::string_view scheme) {
    static const std::pair<std::string_view, Proxy> known[] = {
        {"http", HttpProxy{.port = 1080}},
        {"https", HttpProxy{.port = 443, .tls = true}},
        {"socks4", SocksProxy{.port = 1080, .version = SocksVersion::v4}},
        {"socks4a", SocksProxy{.port = 1080, .version = SocksVersion::v4a}},
        {"socks5", SocksProxy{.port = 1080, .version = SocksVersion::v5}},
        {"socks5h", SocksProxy{.port = 1080, .version = SocksVersion::v5h}},
    };
    for (const auto& [name, proxy] : known)
        if (httpcore::equalsIgnoringCase(name, scheme)) return proxy;
    return std::nullopt;
}

// A URL's user information as each kind of proxy is given it: an HTTP proxy
// as the Proxy-Authorization value it is sent, a SOCKS one as it is.
void giveCredentials(HttpProxy& proxy, const std::string& user, const std::string& password) {
    proxy.authorization = "Basic " + io::base64(user + ":" + password);
}
void giveCredentials(SocksProxy& proxy, const std::string& user, const std::string& password) {
    proxy.user = user;
    proxy.password = password;
}

// An HTTP proxy tunnels the connections to an https upstream, whose TLS is
// the relay's own, and forwards plain http requests.
void fitTo(const Route& route, HttpProxy& proxy) { proxy.tunnel = route.tls; }
// A SOCKS proxy carries every connection as it is.
void fitTo(const Route&, SocksProxy&) {}

// Calls `each` with every entry of a NO_PROXY list: commas and white space
// both separate entries, as users write them in either form.
template <class Each>
void forEachEntry(std::string_view list, Each&& each) {
    constexpr std::string_view separators = ", \t\r\n";
    while (!list.empty()) {
        const std::size_t start = list.find_first_not_of(separators);
        if (start == std::string_view::npos) return;
        list.remove_prefix(start);
        const std::size_t end = std::min(list.find_first_of(separators), list.size());
        each(list.substr(0, end));
        list.remove_prefix(end);
    }
}

std::string_view withoutFinalDot(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    return name;
}

// `name` is `domain` or a name under it.
bool inDomain(std::string_view name, std::string_view domain) {
    if (domain.empty() || name.size() < domain.size()) return false;
    const std::string_view tail = name.substr(name.size() - domain.size());
    if (!httpcore::equalsIgnoringCase(tail, domain)) return false;
    return name.size() == domain.size() || name[name.size() - domain.size() - 1] == '.';
}

// One number of an IPv4 address as inet_aton reads it: decimal, octal
// after a "0", hexadecimal after "0x"; nullopt past 32 bits.
std::optional<std::uint32_t> addressNumber(std::string_view text) {
    int base = 10;
    if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
        if (text[0] == 'x' || text[0] == 'X') {
            base = 16;
            text.remove_prefix(1);
        }
    }
    std::uint32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

// An IPv4 address of one to four numbers, as inet_aton reads it: each but
// the last is a byte, and the last fills the bytes left ("127.1" is
// 127.0.0.1, "2130706433" too).
std::optional<ip::address_v4> inetAton(std::string_view text) {
    std::uint32_t value = 0;
    for (int part = 0;; ++part) {
        const std::size_t dot = text.find('.');
        const auto number = addressNumber(text.substr(0, dot));
        if (!number) return std::nullopt;
        if (dot == std::string_view::npos) {
            if (std::uint64_t{*number} >> (32 - 8 * part) != 0) return std::nullopt;
            return ip::address_v4(value | *number);
        }
        if (part == 3 || *number > 0xff) return std::nullopt;
        value |= *number << (24 - 8 * part);
        text.remove_prefix(dot + 1);
    }
}

// Takes a final port off a NO_PROXY entry ("example.com:8443",
// "[fd00::7]:8443"; an IPv6 address without brackets has none) and tells
// whether the entry holds on `port`: without a port on every one, with a
// malformed one on none.
bool holdsOnPort(std::string_view& entry, std::uint16_t port) {
    std::size_t colon = std::string_view::npos;
    if (entry.starts_with('[')) {
        const std::size_t close = entry.find(']');
        if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':') colon = close + 1;
    } else if (entry.find(':') == entry.rfind(':')) {
        colon = entry.find(':');
    }
    if (colon == std::string_view::npos) return true;
    const auto given = io::portNumber(entry.substr(colon + 1));
    entry = entry.substr(0, colon);
    return given == port;
}

// An address entry, alone ("192.0.2.7", "::1", "[::1]") or as a CIDR range
// ("192.0.2.0/24", "fd00::/8"), covers `address`.
bool coversAddress(std::string_view entry, const ip::address& address) {
    if (entry.starts_with('[')) {
        const std::size_t close = entry.find(']');
        if (close == std::string_view::npos || close + 1 != entry.size()) return false;
        entry = entry.substr(1, close - 1);
    }
    const std::string text(entry);
    error_code ec;
    if (text.find('/') == std::string::npos) return hostAddress(entry) == address;
    if (address.is_v4()) {
        const ip::network_v4 range = ip::make_network_v4(text, ec);
        return !ec && ip::network_v4(address.to_v4(), range.prefix_length()).canonical() == range.canonical();
    }
    const ip::network_v6 range = ip::make_network_v6(text, ec);
    return !ec && ip::network_v6(address.to_v6(), range.prefix_length()).canonical() == range.canonical();
}

bool isLoopback(std::string_view host) {
    if (const auto address = hostAddress(host)) return address->is_loopback();
    return inDomain(withoutFinalDot(host), "localhost");
}

}  // namespace

boost::system::result<Proxy, std::string> parseProxyUrl(std::string_view text) {
    // Without "://" the text is a host (and port) alone: "proxy:3128" would
    // otherwise read as scheme "proxy".
    std::string full(text);
    if (full.find("://") == std::string::npos) full.insert(0, "http://");
    auto parsed = urls::parse_uri(full);
    if (!parsed) return {fault, "invalid proxy URL"};
    const urls::url_view& url = *parsed;
    std::optional<Proxy> proxy = proxyNamedBy(url.scheme());
    if (!proxy) return {fault, "unsupported proxy scheme \"" + std::string(url.scheme()) + "\""};
    // Boost.URL ends an authority at the first character it cannot hold
    // and reads the rest as the path ("proxy:3128@other" as port 3128 and
    // path "@other"): after an authority a path begins with "/".
    const std::string_view path = url.encoded_path();
    if (!path.empty() && !path.starts_with('/')) return {fault, "invalid proxy URL"};
    const std::string host = url.host_address();
    if (host.empty()) return {fault, "proxy URL without a host"};
    std::optional<std::uint16_t> port;
    if (url.has_port() && !url.port().empty()) {
        port = io::portNumber(url.port());
        if (!port) return {fault, "invalid proxy port"};
    }
    const bool hasCredentials = url.has_userinfo() && !url.encoded_userinfo().empty();
    std::visit(
        [&](auto& kind) {
            kind.host = host;
            if (port) kind.port = *port;
            if (hasCredentials) giveCredentials(kind, url.user(), url.password());
        },
        *proxy);
    return std::move(*proxy);
}

std::optional<ip::address> hostAddress(std::string_view host) {
    if (const auto v4 = inetAton(host)) return ip::address(*v4);
    error_code ec;
    const ip::address_v6 v6 = ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    return ip::address(v6);
}

bool exemptFromProxy(std::string_view noProxy, std::string_view host, std::uint16_t port) {
    if (isLoopback(host)) return true;
    const std::optional<ip::address> address = hostAddress(host);
    bool exempt = false;
    forEachEntry(noProxy, [&](std::string_view entry) {
        if (exempt || entry == "*") {
            exempt = true;
            return;
        }
        if (!holdsOnPort(entry, port)) return;
        if (address) {
            exempt = coversAddress(entry, *address);
            return;
        }
        if (entry.starts_with("*.")) entry.remove_prefix(1);
        if (entry.starts_with('.')) entry.remove_prefix(1);
        exempt = inDomain(withoutFinalDot(host), withoutFinalDot(entry));
    });
    return exempt;
}

boost::system::result<std::optional<Proxy>, std::string> proxyForUpstream(const ProxyEnvironment& env,
                                                                          std::string_view scheme,
                                                                          std::string_view host, std::uint16_t port) {
    const std::string text = proxyFor(env, scheme);
    if (text.empty() || exemptFromProxy(env.noProxy, host, port)) return std::optional<Proxy>();
    auto proxy = parseProxyUrl(text);
    if (!proxy) return {fault, "the proxy for " + std::string(scheme) + " upstreams: " + proxy.error()};
    return std::optional<Proxy>(std::move(*proxy));
}

void routeThrough(Route& route, Proxy proxy) {
    std::visit([&](auto& kind) { fitTo(route, kind); }, proxy);
    route.proxy = std::move(proxy);
}

}  // namespace transport
