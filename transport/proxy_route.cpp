#include "transport/proxy_route.hpp"

#include "io/base64.hpp"
#include "io/text.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace transport {

namespace {

namespace urls = boost::urls;
namespace ip = boost::asio::ip;
using error_code = boost::system::error_code;

constexpr auto fault = boost::system::in_place_error;

struct KnownScheme {
    std::string_view name;
    ProxyScheme scheme;
    std::uint16_t defaultPort;
};

constexpr KnownScheme knownSchemes[] = {
    {"http", ProxyScheme::http, 1080},     {"https", ProxyScheme::https, 443},
    {"socks4", ProxyScheme::socks4, 1080}, {"socks4a", ProxyScheme::socks4a, 1080},
    {"socks5", ProxyScheme::socks5, 1080}, {"socks5h", ProxyScheme::socks5h, 1080},
};

const KnownScheme* knownScheme(std::string_view name) {
    for (const auto& known : knownSchemes)
        if (io::equalsIgnoringCase(known.name, name)) return &known;
    return nullptr;
}

// Calls `each` with every entry of a NO_PROXY list: commas and white space
// both separate entries, as curl read them.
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
    if (!io::equalsIgnoringCase(tail, domain)) return false;
    return name.size() == domain.size() || name[name.size() - domain.size() - 1] == '.';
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
    if (text.find('/') == std::string::npos) {
        const ip::address exempt = ip::make_address(text, ec);
        return !ec && exempt == address;
    }
    if (address.is_v4()) {
        const ip::network_v4 range = ip::make_network_v4(text, ec);
        return !ec && ip::network_v4(address.to_v4(), range.prefix_length()).canonical() == range.canonical();
    }
    const ip::network_v6 range = ip::make_network_v6(text, ec);
    return !ec && ip::network_v6(address.to_v6(), range.prefix_length()).canonical() == range.canonical();
}

bool isLoopback(std::string_view host) {
    error_code ec;
    const ip::address address = ip::make_address(std::string(host), ec);
    if (!ec) return address.is_loopback();
    return inDomain(withoutFinalDot(host), "localhost");
}

}  // namespace

boost::system::result<ProxyUrl, std::string> parseProxyUrl(std::string_view text) {
    // Without "://" the text is a host (and port) alone: "proxy:3128" would
    // otherwise read as scheme "proxy".
    std::string full(text);
    if (full.find("://") == std::string::npos) full.insert(0, "http://");
    auto parsed = urls::parse_uri(full);
    if (!parsed) return {fault, "invalid proxy URL"};
    const urls::url_view& url = *parsed;
    const KnownScheme* known = knownScheme(url.scheme());
    if (!known) return {fault, "unsupported proxy scheme \"" + std::string(url.scheme()) + "\""};
    // Boost.URL ends an authority at the first character it cannot hold
    // and reads the rest as the path ("proxy:3128@other" as port 3128 and
    // path "@other"): after an authority a path begins with "/".
    const std::string_view path = url.encoded_path();
    if (!path.empty() && !path.starts_with('/')) return {fault, "invalid proxy URL"};
    ProxyUrl proxy;
    proxy.scheme = known->scheme;
    proxy.host = url.host_address();
    if (proxy.host.empty()) return {fault, "proxy URL without a host"};
    proxy.port = known->defaultPort;
    if (url.has_port() && !url.port().empty()) {
        const auto port = io::portNumber(url.port());
        if (!port) return {fault, "invalid proxy port"};
        proxy.port = *port;
    }
    if (url.has_userinfo() && !url.encoded_userinfo().empty()) {
        proxy.hasCredentials = true;
        proxy.user = url.user();
        proxy.password = url.password();
    }
    return proxy;
}

bool exemptFromProxy(std::string_view noProxy, std::string_view host) {
    if (isLoopback(host)) return true;
    error_code ec;
    const ip::address address = ip::make_address(std::string(host), ec);
    const bool isAddress = !ec;
    bool exempt = false;
    forEachEntry(noProxy, [&](std::string_view entry) {
        if (exempt || entry == "*") {
            exempt = true;
            return;
        }
        if (isAddress) {
            exempt = coversAddress(entry, address);
            return;
        }
        if (entry.starts_with("*.")) entry.remove_prefix(1);
        if (entry.starts_with('.')) entry.remove_prefix(1);
        exempt = inDomain(withoutFinalDot(host), withoutFinalDot(entry));
    });
    return exempt;
}

boost::system::result<std::optional<ProxyUrl>, std::string> proxyForUpstream(const ProxyEnvironment& env,
                                                                             std::string_view scheme,
                                                                             std::string_view host) {
    const std::string text = proxyFor(env, scheme);
    if (text.empty() || exemptFromProxy(env.noProxy, host)) return std::optional<ProxyUrl>();
    auto proxy = parseProxyUrl(text);
    if (!proxy) return {fault, "the proxy for " + std::string(scheme) + " upstreams: " + proxy.error()};
    return std::optional<ProxyUrl>(std::move(*proxy));
}

void routeThrough(Route& route, const ProxyUrl& proxy) {
    route.proxyHost = proxy.host;
    route.proxyPort = proxy.port;
    switch (proxy.scheme) {
    case ProxyScheme::https:
    case ProxyScheme::http:
        route.proxyKind = ProxyKind::http;
        route.proxyTls = proxy.scheme == ProxyScheme::https;
        if (proxy.hasCredentials) route.proxyAuthorization = "Basic " + io::base64(proxy.user + ":" + proxy.password);
        route.tunnel = route.tls;
        return;
    case ProxyScheme::socks4:
        route.proxyKind = ProxyKind::socks4;
        break;
    case ProxyScheme::socks4a:
        route.proxyKind = ProxyKind::socks4a;
        break;
    case ProxyScheme::socks5:
        route.proxyKind = ProxyKind::socks5;
        break;
    case ProxyScheme::socks5h:
        route.proxyKind = ProxyKind::socks5h;
        break;
    }
    route.proxyUser = proxy.user;
    route.proxyPassword = proxy.password;
}

}  // namespace transport
