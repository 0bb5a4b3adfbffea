#include "transport/settings.hpp"

#include "io/text.hpp"

#include <cstdlib>

namespace transport {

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
    bool every = false;
    io::forEachListElement(list, [&](std::string_view entry) { every = every || entry == "*"; });
    return every;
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
    std::string list;
    io::forEachListElement(env.noProxy, [&](std::string_view entry) {
        // curl reads "*.example.com" as a literal name that no host has; its
        // ".example.com" means what the wildcard is written for: the domain
        // and every host in it.
        if (entry.starts_with("*.")) entry.remove_prefix(1);
        list += entry;
        list += ',';
    });
    list += kLoopback;
    return list;
}

}  // namespace transport
