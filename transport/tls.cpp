#include "transport/tls.hpp"

#include "io/error_text.hpp"
#include "io/no_throw.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

#include <string_view>
#include <vector>

namespace transport {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using error_code = boost::system::error_code;
using Context = boost::system::result<std::shared_ptr<ssl::context>, std::string>;
using Negotiated = boost::system::result<Protocol, std::string>;

namespace {

// The reason OpenSSL queued last; the queue is emptied so that a later
// failure is not blamed on it.
std::string openSslReason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "unknown reason";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "error " + std::to_string(code);
}

#ifdef _WIN32
struct StoreCloser {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using StorePtr = std::unique_ptr<void, StoreCloser>;
struct CertificateFree {
    void operator()(PCCERT_CONTEXT certificate) const { CertFreeCertificateContext(certificate); }
};
using CertificatePtr = std::unique_ptr<const CERT_CONTEXT, CertificateFree>;
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

// Whether Windows lets the root vouch for servers: one whose enhanced key
// usage (its own, or the store's properties of it) leaves out server
// authentication is not taken: it was trusted for other purposes only.
bool trustedForServers(PCCERT_CONTEXT certificate) {
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(certificate, 0, nullptr, &size)) return false;
    std::vector<unsigned char> room(size);
    auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(room.data());
    if (size == 0 || !CertGetEnhancedKeyUsage(certificate, 0, usage, &size)) return false;
    // No usage listed: good for every use, or (any other last error) for none.
    if (usage->cUsageIdentifier == 0) return static_cast<HRESULT>(GetLastError()) == CRYPT_E_NOT_FOUND;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
        if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_SERVER_AUTH) return true;
    return false;
}

// OpenSSL knows nothing of the Windows certificate stores: every root the
// system trusts for servers is copied into the context's own store.
boost::system::result<void, std::string> trustWindowsRoots(SSL_CTX* context) {
    StorePtr store(CertOpenSystemStoreW(0, L"ROOT"));
    if (!store) return "opening the Windows root certificate store: error " + std::to_string(GetLastError());
    X509_STORE* trusted = SSL_CTX_get_cert_store(context);
    int added = 0;
    // Each call frees the certificate it is given, so the owner lets go of
    // it just before the next one; the last is null.
    CertificatePtr certificate;
    while ((certificate = CertificatePtr(CertEnumCertificatesInStore(store.get(), certificate.release())))) {
        if (!(certificate->dwCertEncodingType & X509_ASN_ENCODING) || !trustedForServers(certificate.get())) continue;
        const unsigned char* der = certificate->pbCertEncoded;
        std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded)));
        // One root OpenSSL cannot read (or a duplicate) leaves the others.
        if (x509 && X509_STORE_add_cert(trusted, x509.get()) == 1) ++added;
    }
    ERR_clear_error();
    if (added == 0) return std::string("the Windows root certificate store holds no usable certificate");
    return {};
}
#endif

boost::system::result<void, std::string> trustRoots(SSL_CTX* context, const TransportSettings& settings) {
#ifdef _WIN32
    (void)settings;
    return trustWindowsRoots(context);
#else
    if (settings.caFile.empty() && settings.caDirectory.empty()) {
        if (SSL_CTX_set_default_verify_paths(context) != 1)
            return "loading the system's trusted certificates: " + openSslReason();
        return {};
    }
    // Either variable replaces the system's roots, as it does for OpenSSL's
    // own tools: whoever sets one means those roots alone.
    const char* file = settings.caFile.empty() ? nullptr : settings.caFile.c_str();
    const char* directory = settings.caDirectory.empty() ? nullptr : settings.caDirectory.c_str();
    if (SSL_CTX_load_verify_locations(context, file, directory) != 1)
        return "loading trusted certificates from " +
               (file ? "SSL_CERT_FILE " + settings.caFile : "SSL_CERT_DIR " + settings.caDirectory) + ": " +
               openSslReason();
    return {};
#endif
}

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// The wire form of the ALPN list.
constexpr std::string_view alpnBoth{"\x02h2\x08http/1.1", 12};
constexpr std::string_view alpnHttp1{"\x08http/1.1", 9};

// The name the certificate must carry and SNI sends: a name's single
// trailing dot (an absolute name) is no part of either.
std::string nameToCheck(const std::string& host) {
    if (host.size() > 1 && host.back() == '.') return host.substr(0, host.size() - 1);
    return host;
}

// SNI for a name (never for an address: RFC 6066, 3), and the name or the
// address the certificate must carry.
boost::system::result<void, std::string> expectPeer(SSL* ssl, const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    if (!ec) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
            return "TLS: cannot check the certificate for address " + host;
        return {};
    }
    const std::string name = nameToCheck(host);
    // A wildcard covers one whole label, never part of one (RFC 6125,
    // 6.4.3: partial wildcards are the client's to refuse; browsers do).
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1)
        return "TLS: cannot check the certificate for host " + name + ": " + openSslReason();
    return {};
}

std::string peerName(TlsPeer peer) { return peer == TlsPeer::proxy ? "proxy" : "upstream"; }

// "TLS handshake with HOST" for the upstream, "… with proxy HOST" for a proxy.
std::string handshakeWith(TlsPeer peer, const std::string& host) {
    return "TLS handshake with " + (peer == TlsPeer::proxy ? "proxy " + host : host);
}

std::string handshakeFailure(SSL* ssl, TlsPeer peer, const std::string& host, const error_code& ec) {
    const std::string what = handshakeWith(peer, host) + ": ";
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) return what + "certificate verify failed: " + X509_verify_cert_error_string(verified);
    if (ec == ssl::error::stream_truncated || ec == asio::error::eof)
        return what + "the " + peerName(peer) + " closed the connection";
    return what + io::errorText(ec);
}

// The TLS just started: over the TCP connection, or inside the proxy's TLS.
SSL* startTls(UpstreamStream& stream, ssl::context& context) {
    if (stream.tls()) return stream.startTlsInTls(context).native_handle();
    return stream.startTls(context).native_handle();
}

asio::awaitable<error_code> handshake(UpstreamStream& stream) {
    if (UpstreamStream::TlsInTls* inner = stream.tlsInTls()) {
        auto [ec] = co_await inner->async_handshake(ssl::stream_base::client, io::noThrow);
        co_return ec;
    }
    auto [ec] = co_await stream.tls()->async_handshake(ssl::stream_base::client, io::noThrow);
    co_return ec;
}

}  // namespace

Context clientTlsContext(const TransportSettings& settings) {
    std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_client_method()));
    if (!context) return "TLS: cannot make a client context: " + openSslReason();
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // Always on: there is no setting that turns it off.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // An intermediate certificate given as trusted is an anchor of its own:
    // whoever trusts an issuing CA alone (not its root) means a chain that
    // ends there to verify.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context.get()), X509_V_FLAG_PARTIAL_CHAIN);
    if (auto trusted = trustRoots(context.get(), settings); !trusted) return trusted.error();
    // The Asio context owns the handle from here on.
    return std::make_shared<ssl::context>(context.release());
}

asio::awaitable<Negotiated> negotiateTls(UpstreamStream& stream, ssl::context& context, const std::string& host,
                                         bool offerHttp2, std::chrono::milliseconds limit, TlsPeer peer) {
    SSL* ssl = nullptr;
    try {
        ssl = startTls(stream, context);
    } catch (const boost::system::system_error& e) {
        co_return Negotiated(boost::system::in_place_error, "TLS: cannot start: " + io::errorText(e.code()));
    }
    if (auto expected = expectPeer(ssl, host); !expected) co_return expected.error();
    const std::string_view alpn = offerHttp2 ? alpnBoth : alpnHttp1;
    if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size())) != 0)
        co_return Negotiated(boost::system::in_place_error, "TLS: cannot offer ALPN: " + openSslReason());

    // The timer cuts the connection, which ends the handshake; `over` keeps
    // a late expiry from touching a stream that has moved on.
    struct Watch {
        bool over = false;
        bool timedOut = false;
    };
    auto watch = std::make_shared<Watch>();
    asio::steady_timer deadline(stream.get_executor(), limit);
    deadline.async_wait([watch, &stream](error_code ec) {
        if (ec || watch->over) return;
        watch->timedOut = true;
        stream.close();
    });
    const error_code ec = co_await handshake(stream);
    watch->over = true;
    deadline.cancel();
    if (watch->timedOut)
        co_return Negotiated(boost::system::in_place_error,
                             handshakeWith(peer, host) + ": timed out after " + std::to_string(limit.count()) + " ms");
    if (ec) {
        std::string failure = handshakeFailure(ssl, peer, host, ec);
        ERR_clear_error();
        co_return Negotiated(boost::system::in_place_error, std::move(failure));
    }
    const unsigned char* selected = nullptr;
    unsigned selectedLength = 0;
    SSL_get0_alpn_selected(ssl, &selected, &selectedLength);
    if (std::string_view(reinterpret_cast<const char*>(selected), selectedLength) == "h2") co_return Protocol::http2;
    co_return Protocol::http1;
}

}  // namespace transport
