#pragma once
// How the relay connects to its upstream: time limits, the idle pool,
// proxies and the trusted roots.

#include <boost/system/result.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace transport {

// Proxies as the conventional environment variables name them.
struct ProxyEnvironment {
    std::string httpProxy;   // for http:// upstreams
    std::string httpsProxy;  // for https:// upstreams
    std::string noProxy;     // hosts reached directly
};

// How an HTTP/2 connection proves its upstream alive. With streams open
// and nothing heard for `quiet`, it sends a PING, as it does before it takes
// a stream after `stale` of silence (that stream waits for the answer); a
// PING unanswered for `pingAnswer` ends the connection. A live upstream
// answers PINGs however long it thinks: its streams wait as long as it
// takes.
struct Http2Liveness {
    std::chrono::milliseconds quiet{10'000};
    std::chrono::milliseconds stale{30'000};
    std::chrono::milliseconds pingAnswer{10'000};
};

// A server's certificate chain, for a check that takes the place of
// OpenSSL's own.
struct PeerChain {
    std::vector<std::string> certificates;  // DER, as the server sent them: its own first
    // The name the certificate must carry; "" when the server is reached by
    // address, which OpenSSL has found in the certificate already.
    std::string serverName;
};

// Accepted, or refused for the reason given.
using ChainVerdict = boost::system::result<void, std::string>;

// It may block (a fetch over the network): it runs on a worker thread,
// never on the event loop, and nothing is sent to the server before it has
// accepted.
using ChainCheck = std::function<ChainVerdict(const PeerChain&)>;

struct TransportSettings {
    std::chrono::milliseconds connectTimeout{30'000};  // name resolution and connection set-up
    std::chrono::milliseconds tlsHandshakeTimeout{10'000};
    std::chrono::milliseconds expectContinueTimeout{1'000};
    // Keep-alive probes after this long without a byte from the upstream,
    // then as often; after this many unanswered the connection is dead.
    long keepAliveSeconds = 30;
    long keepAliveProbes = 3;
    // Data the upstream leaves unacknowledged this long fails the
    // connection: a path gone silent (after sleep, on another network) is
    // found out while a request waits on it.
    std::chrono::milliseconds unacknowledgedTimeout{30'000};
    Http2Liveness http2Liveness;
    // Idle connections kept: at most 100 in all and 2 per upstream host. The
    // relay has one upstream, so the 2 is the bound that applies.
    long maxIdle = 2;
    long idleConnectionSeconds = 90;
    ProxyEnvironment proxy;
    // A plain http upstream is spoken to in HTTP/2 from the first byte
    // (prior knowledge). No environment variable sets it: it lets tests and
    // benchmarks reach the HTTP/2 path without TLS.
    bool http2PriorKnowledge = false;
    // Replacements for the default trusted-root file and directory (Unix);
    // empty keeps the system's defaults.
    std::string caFile;
    std::string caDirectory;
    // When given, decides on the upstream's and an https proxy's chain in
    // place of OpenSSL and the roots above. On Windows, when empty, Windows
    // decides (windows_chain.hpp).
    ChainCheck chainCheck;
};

// The defaults, with the proxies and trusted-root locations taken from the
// environment: HTTP_PROXY, HTTPS_PROXY, NO_PROXY and their lower-case forms;
// SSL_CERT_FILE and SSL_CERT_DIR on Unix.
TransportSettings transportSettingsFromEnvironment();

// Reads the proxy variables through `get` (which returns "" for an unset
// variable). Upper-case names win over lower-case ones. HTTP_PROXY is ignored
// when REQUEST_METHOD is set: a CGI environment fills HTTP_PROXY from a
// request's "Proxy" header.
template <class Getenv>
ProxyEnvironment proxyEnvironment(Getenv get) {
    auto either = [&](const char* upper, const char* lower) {
        std::string value = get(upper);
        return value.empty() ? std::string(get(lower)) : value;
    };
    ProxyEnvironment env;
    env.httpProxy = get("REQUEST_METHOD").empty() ? either("HTTP_PROXY", "http_proxy") : std::string(get("http_proxy"));
    env.httpsProxy = either("HTTPS_PROXY", "https_proxy");
    env.noProxy = either("NO_PROXY", "no_proxy");
    return env;
}

// The proxy for an upstream of this scheme; "" for none.
std::string proxyFor(const ProxyEnvironment& env, std::string_view scheme);

}  // namespace transport
