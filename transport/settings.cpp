/*
 * Fills the settings from the process environment over the built-in defaults, and picks the proxy
 * by exact, lower-case scheme.
 */
#include "transport/settings.hpp"

#include <cstdlib>

namespace transport {

namespace {

std::string getenvText(const char* name) {
    // An unset variable gives null, which std::string cannot be built from; callers see it as
    // empty.
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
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

}  // namespace transport
