/*
 * Performs the client's side of a SOCKS handshake on a stream already connected to the proxy, in
 * one of two protocols that openSocks picks by version. Each builds its request as raw bytes,
 * resolving the upstream's host first unless the proxy is to do so, then sends it and reads
 * replies of exact length, so that no byte of the upstream's is consumed. The steps run strictly
 * in turn, since each answer decides whether the next may be sent. Failures come back as text, and
 * nothing here closes the stream.
 */
#include "transport/socks.hpp"

#include "io/error_text.hpp"
#include "io/no_throw.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace transport {

namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;
using Opened = boost::system::result<void, std::string>;
using Bytes = std::vector<std::uint8_t>;

// Marks the string that follows as the result's error, since success carries no value.
constexpr auto fault = boost::system::in_place_error;

// High byte first, as the protocol wants it: port 443 becomes 1, 187.
void appendPort(Bytes& bytes, std::uint16_t port) {
    bytes.push_back(static_cast<std::uint8_t>(port >> 8));
    bytes.push_back(static_cast<std::uint8_t>(port & 0xff));
}

// Parses the text alone, with no lookup. It keeps 4a and 5h from sending an address as if it were
// a name; an IPv6 address under 4a therefore ends in addressOf's refusal.
bool isAddress(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

void appendText(Bytes& bytes, std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); }

// Whether the proxy is given the upstream's name to resolve (4a, 5h) rather
// than its address.
bool namesGoToProxy(SocksVersion version) {
    switch (version) {
    case SocksVersion::v4a:
    case SocksVersion::v5h:
        return true;
    case SocksVersion::v4:
    case SocksVersion::v5:
        break;
    }
    return false;
}

// The upstream's address: the host itself when it is one, else resolved
// here; an IPv4 one when `v4Only`.
asio::awaitable<boost::system::result<asio::ip::address, std::string>> addressOf(tcp::resolver& resolver,
                                                                                 const Route& route, bool v4Only) {
    error_code ec;
    const asio::ip::address address = asio::ip::make_address(route.host, ec);
    if (!ec) {
        if (v4Only && !address.is_v4()) co_return std::string("SOCKS4 proxies reach IPv4 addresses only");
        co_return address;
    }
    auto [rec, endpoints] = co_await resolver.async_resolve(route.host, std::to_string(route.port), io::noThrow);
    if (rec) co_return "resolving " + route.host + ": " + io::errorText(rec);
    // The resolver's order decides: the first entry that fits is taken, and later ones are not
    // tried if the proxy cannot reach it.
    for (const auto& entry : endpoints)
        if (!v4Only || entry.endpoint().address().is_v4()) co_return entry.endpoint().address();
    co_return "resolving " + route.host + ": no IPv4 address for a SOCKS4 proxy";
}

// `bytes` is only referenced while the write is under way, so the caller's buffer must live until
// the await ends.
asio::awaitable<error_code> send(UpstreamStream& stream, const Bytes& bytes) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), io::noThrow);
    co_return ec;
}

// Completes once all n bytes are in or the stream fails. Asking for more than the proxy sends
// would wait on, and asking for less would leave its bytes to be read as the upstream's.
asio::awaitable<error_code> receive(UpstreamStream& stream, Bytes& bytes, std::size_t n) {
    bytes.resize(n);
    auto [ec, got] = co_await asio::async_read(stream, asio::buffer(bytes), io::noThrow);
    co_return ec;
}

// `step` has to read well after "while" as well as before the error's text, hence forms such as
// "greeting".
std::string failed(const char* step, const error_code& ec) {
    if (ec == asio::error::eof) return std::string("SOCKS proxy closed the connection while ") + step;
    return std::string("SOCKS proxy: ") + step + ": " + io::errorText(ec);
}

asio::awaitable<Opened> socks4(UpstreamStream& stream, tcp::resolver& resolver, const Route& route,
                               const SocksProxy& proxy) {
    // Version 4, command 1 (connect). The port comes before the address here, the reverse of
    // SOCKS5.
    Bytes request{4, 1};
    appendPort(request, route.port);
    // 4a: the address 0.0.0.1 says that the name follows the user.
    const bool sendName = namesGoToProxy(proxy.version) && !isAddress(route.host);
    if (sendName) {
        // The length is given because the text begins with a NUL, where a plain C string would
        // end.
        appendText(request, std::string_view("\0\0\0\1", 4));
    } else {
        auto address = co_await addressOf(resolver, route, true);
        if (!address) co_return Opened(fault, address.error());
        const auto bytes = address->to_v4().to_bytes();
        request.insert(request.end(), bytes.begin(), bytes.end());
    }
    appendText(request, proxy.user);
    // The NUL ends the user field and is sent even when the user is empty; the name, if any,
    // starts right after it.
    request.push_back(0);
    if (sendName) {
        appendText(request, route.host);
        request.push_back(0);
    }
    if (const error_code sec = co_await send(stream, request)) co_return Opened(fault, failed("connecting", sec));
    Bytes reply;
    if (const error_code rec = co_await receive(stream, reply, 8)) co_return Opened(fault, failed("connecting", rec));
    // A reply carries version 0, not 4. Its last six bytes, a port and an address, were read only
    // to clear them from the stream.
    if (reply[0] != 0) co_return Opened(fault, std::string("SOCKS4 proxy answered in another protocol"));
    if (reply[1] != 0x5a)
        co_return Opened(fault, "SOCKS4 proxy refused the connection: code " + std::to_string(reply[1]));
    co_return Opened();
}

// The code is the index into the table: 5 gives "connection refused", while 9 is past its end and
// gives "code 9".
std::string socks5Refusal(std::uint8_t code) {
    static constexpr std::array<const char*, 9> texts = {
        "succeeded",           "general failure",       "not allowed by its rules",
        "network unreachable", "host unreachable",      "connection refused",
        "TTL expired",         "command not supported", "address type not supported"};
    if (code < texts.size()) return texts[code];
    return "code " + std::to_string(code);
}

// Has two ways to fail: the returned code tells of the stream, `failure` of a refusal by the
// proxy. The caller must look at both, as a refusal returns no error code.
asio::awaitable<error_code> socks5Login(UpstreamStream& stream, const SocksProxy& proxy, std::string& failure) {
    // Each length is a single byte. socks5 has already turned away anything over 255, which the
    // cast would wrap: 256 would be sent as 0.
    Bytes login{1, static_cast<std::uint8_t>(proxy.user.size())};
    appendText(login, proxy.user);
    login.push_back(static_cast<std::uint8_t>(proxy.password.size()));
    appendText(login, proxy.password);
    if (const error_code ec = co_await send(stream, login)) co_return ec;
    Bytes reply;
    if (const error_code ec = co_await receive(stream, reply, 2)) co_return ec;
    if (reply[1] != 0) failure = "SOCKS5 proxy refused the user name and password";
    co_return error_code{};
}

asio::awaitable<Opened> socks5(UpstreamStream& stream, tcp::resolver& resolver, const Route& route,
                               const SocksProxy& proxy) {
    const bool login = !proxy.user.empty() || !proxy.password.empty();
    if (proxy.user.size() > 255 || proxy.password.size() > 255)
        co_return Opened(fault, std::string("SOCKS5 user name or password longer than 255 bytes"));
    // No authentication, and user name and password when there are any.
    Bytes greeting = login ? Bytes{5, 2, 0, 2} : Bytes{5, 1, 0};
    if (const error_code ec = co_await send(stream, greeting)) co_return Opened(fault, failed("greeting", ec));
    Bytes reply;
    if (const error_code ec = co_await receive(stream, reply, 2)) co_return Opened(fault, failed("greeting", ec));
    if (reply[0] != 5) co_return Opened(fault, std::string("SOCKS5 proxy answered in another protocol"));
    // Method 2 counts only if it was offered. Method 0 skips the login even when there is a user,
    // and any other answer, such as 255 for "none acceptable", is a refusal.
    if (reply[1] == 2 && login) {
        std::string failure;
        if (const error_code ec = co_await socks5Login(stream, proxy, failure))
            co_return Opened(fault, failed("logging in", ec));
        if (!failure.empty()) co_return Opened(fault, failure);
    } else if (reply[1] != 0) {
        co_return Opened(fault, std::string("SOCKS5 proxy accepts none of the offered ways to log in"));
    }

    // Version 5, command 1 (connect), a reserved zero; the address type, the address and the port
    // follow.
    Bytes request{5, 1, 0};
    if (namesGoToProxy(proxy.version) && !isAddress(route.host)) {
        if (route.host.size() > 255) co_return Opened(fault, std::string("host name too long for SOCKS5"));
        request.push_back(3);
        request.push_back(static_cast<std::uint8_t>(route.host.size()));
        appendText(request, route.host);
    } else {
        auto address = co_await addressOf(resolver, route, false);
        if (!address) co_return Opened(fault, address.error());
        if (address->is_v4()) {
            request.push_back(1);
            const auto bytes = address->to_v4().to_bytes();
            request.insert(request.end(), bytes.begin(), bytes.end());
        } else {
            request.push_back(4);
            const auto bytes = address->to_v6().to_bytes();
            request.insert(request.end(), bytes.begin(), bytes.end());
        }
    }
    appendPort(request, route.port);
    if (const error_code sec = co_await send(stream, request)) co_return Opened(fault, failed("connecting", sec));
    // The reply's bound address is read whole and dropped: what follows it
    // is the upstream's.
    if (const error_code rec = co_await receive(stream, reply, 5)) co_return Opened(fault, failed("connecting", rec));
    if (reply[0] != 5) co_return Opened(fault, std::string("SOCKS5 proxy answered in another protocol"));
    // On a refusal the rest of the reply stays unread, since the stream is of no further use as a
    // tunnel.
    if (reply[1] != 0) co_return Opened(fault, "SOCKS5 proxy refused the connection: " + socks5Refusal(reply[1]));
    // Five bytes are in: four of header and the first of the address. What remains is the address
    // less that byte, plus two of port: 5 for IPv4, 17 for IPv6. For a name the fifth byte is its
    // length, so a name of 11 leaves 13.
    std::size_t rest = 0;
    switch (reply[3]) {
    case 1:
        rest = 4 - 1 + 2;
        break;
    case 4:
        rest = 16 - 1 + 2;
        break;
    case 3:
        rest = reply[4] + 2u;
        break;
    default:
        co_return Opened(fault, std::string("SOCKS5 proxy answered with an unknown address type"));
    }
    Bytes bound;
    if (const error_code rec = co_await receive(stream, bound, rest))
        co_return Opened(fault, failed("connecting", rec));
    co_return Opened();
}

}  // namespace

asio::awaitable<Opened> openSocks(UpstreamStream& stream, tcp::resolver& resolver, const Route& route,
                                  const SocksProxy& proxy) {
    // Only the protocol is chosen here; whether a name or an address is sent is settled inside
    // each by namesGoToProxy.
    switch (proxy.version) {
    case SocksVersion::v4:
    case SocksVersion::v4a:
        co_return co_await socks4(stream, resolver, route, proxy);
    case SocksVersion::v5:
    case SocksVersion::v5h:
        break;
    }
    co_return co_await socks5(stream, resolver, route, proxy);
}

}  // namespace transport
