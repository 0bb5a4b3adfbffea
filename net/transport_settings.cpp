#include "net/transport_settings.hpp"

#include <algorithm>
#include <cstdlib>

namespace net {

namespace {

std::string getenvText(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Loopback traffic stays on this machine: sending it to a proxy would hand
// the proxy the upstream's credentials, and the proxy's loopback is not ours.
constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";

// Whether a NO_PROXY list has the entry "*", spaces around it allowed.
bool namesEveryHost(std::string_view list) {
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        std::string_view entry = list.substr(0, comma);
        entry.remove_prefix(std::min(entry.find_first_not_of(" \t"), entry.size()));
        entry = entry.substr(0, entry.find_last_not_of(" \t") + 1);
        if (entry == "*") return true;
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
    return false;
}

}  // namespace

TransportSettings transportSettingsFromEnvironment() {
    TransportSettings settings;
    settings.proxy = proxyEnvironment(getenvText);
#ifndef _WIN32
    settings.caFile = getenvText("SSL_CERT_FILE");
    settings.caDirectory = getenvText("SSL_CERT_DIR");
#endif
    return settings;
}

std::string proxyFor(const ProxyEnvironment& env, std::string_view scheme) {
    if (scheme == "https") return env.httpsProxy;
    if (scheme == "http") return env.httpProxy;
    return {};
}

std::string noProxyList(const ProxyEnvironment& env) {
    // curl honours "*" only as the whole list; with the loopback entries
    // appended it would match no host at all.
    if (namesEveryHost(env.noProxy)) return "*";
    std::string list = env.noProxy;
    if (!list.empty()) list += ',';
    list += kLoopback;
    return list;
}

void applyTransportSettings(CURL* easy, const TransportSettings& s, const std::string& proxy) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Only HTTP: the target URL's scheme must never make curl read files or
    // speak another protocol.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, s.keepAliveSeconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, s.keepAliveSeconds);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, s.idleConnectionSeconds);
    curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(s.expectContinueTimeout.count()));
    // Large reads from the upstream: each piece read is one wake-up of the
    // relay and one write to the client, and at 32 KiB these per-piece costs
    // held large bodies to about three quarters of the speed reached at
    // 128 KiB.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 128L * 1024);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 32L * 1024);

    // Certificates are always checked, against the host name of the URL.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#else
    if (!s.caFile.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, s.caFile.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, s.caFile.c_str());
    }
    if (!s.caDirectory.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAPATH, s.caDirectory.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, s.caDirectory.c_str());
    }
#endif

    // Always set, so that curl never reads proxy variables on its own.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    std::string noProxy = noProxyList(s.proxy);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // The request goes out as the client wrote it: no dot-segment removal,
    // no content decoding of the answer.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
}

}  // namespace net
