#pragma once
// Which proxy, if any, stands before the upstream: the proxy variables' URLs
// read once, at start-up, and NO_PROXY's exemptions, decided by the relay
// itself.

#include "transport/connector.hpp"
#include "transport/settings.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace transport {

// Reads a proxy URL, as the conventions have it, into the proxy it names: no
// scheme means http, the scheme in any letter case; without a port, 443 for
// an https proxy and 1080 for any other; the user and password
// percent-decoded, and given to an HTTP proxy as a Basic Proxy-Authorization
// value whenever the URL has user information; a path is ignored. The proxy
// does not tunnel yet (routeThrough decides). The URL's text is never kept,
// and a failure's text never quotes it: it may hold the proxy's password.
boost::system::result<Proxy, std::string> parseProxyUrl(std::string_view text);

// The address `host` (a name, or an address without brackets) stands for
// when it is written as one; nullopt for a name. IPv4 is read in every form
// inet_aton takes, as the system's resolver reads it too: "127.0.0.1",
// "127.1", "0x7f.0.0.1", "2130706433". The connector connects to this
// address and the proxy rules judge it, so that both read a host alike.
std::optional<boost::asio::ip::address> hostAddress(std::string_view host);

// Whether NO_PROXY's list (entries separated by commas or white space)
// exempts `host` (a name, or an address without brackets) on `port`: "*"
// exempts every host; a name exempts itself and every name under it
// ("example.com", ".example.com" and "*.example.com" alike, letter case and
// a final dot ignored); an address or a CIDR range exempts the addresses it
// covers, when the host is an address (as hostAddress reads both). An entry
// may end in a port ("example.com:8443", "192.0.2.7:8443", "[fd00::7]:8443";
// an IPv6 address takes one in brackets only), and then exempts on that port
// alone. Loopback hosts ("localhost", names under it, 127.0.0.0/8, ::1) are
// always exempt: a proxy would be handed the upstream's credentials, and its
// loopback is not ours.
bool exemptFromProxy(std::string_view noProxy, std::string_view host, std::uint16_t port);

// The proxy an upstream of `scheme` on `host` and `port` is reached through,
// from the proxy variables; nullopt when it is reached directly. Fails when
// the variable that applies holds no usable proxy URL.
boost::system::result<std::optional<Proxy>, std::string> proxyForUpstream(const ProxyEnvironment& env,
                                                                          std::string_view scheme,
                                                                          std::string_view host, std::uint16_t port);

// Sends `route` through `proxy`: an HTTP proxy (an https one over TLS)
// tunnels the connections to an https upstream by CONNECT and is sent plain
// http requests in absolute form; a SOCKS proxy carries every connection.
void routeThrough(Route& route, Proxy proxy);

}  // namespace transport
