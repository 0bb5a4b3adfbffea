// The chain parameters' later fields (the fetch time limit among them),
// before anything includes wincrypt.h.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS

#include "transport/windows_chain.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <memory>
#include <string_view>

// What WinINet and WinHTTP name the SSL policy's checks by.
#ifndef SECURITY_FLAG_IGNORE_REVOCATION
#define SECURITY_FLAG_IGNORE_REVOCATION 0x00000080
#endif
#ifndef SECURITY_FLAG_IGNORE_CERT_CN_INVALID
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x00001000
#endif

namespace transport {

namespace {

struct StoreCloser {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using StorePtr = std::unique_ptr<void, StoreCloser>;
struct CertificateFree {
    void operator()(PCCERT_CONTEXT certificate) const { CertFreeCertificateContext(certificate); }
};
using CertificatePtr = std::unique_ptr<const CERT_CONTEXT, CertificateFree>;
struct ChainFree {
    void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

std::string hex(DWORD code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
    return text;
}

// Windows' reason by its name, with what it means: Wine has no message text
// for these codes, and the names are what Windows' own documentation and
// tools go by.
std::string reasonText(DWORD code) {
    struct Known {
        HRESULT code;
        const char* text;
    };
    static const Known known[] = {
        {CERT_E_UNTRUSTEDROOT, "CERT_E_UNTRUSTEDROOT: the chain ends in a root Windows does not trust"},
        {CERT_E_CHAINING, "CERT_E_CHAINING: no chain to a trusted root could be built"},
        {CERT_E_EXPIRED, "CERT_E_EXPIRED: a certificate is outside its validity period"},
        {CERT_E_CN_NO_MATCH, "CERT_E_CN_NO_MATCH: the certificate is for another name"},
        {CERT_E_WRONG_USAGE, "CERT_E_WRONG_USAGE: the certificate is not valid for server authentication"},
        {CERT_E_REVOKED, "CERT_E_REVOKED: a certificate of the chain is revoked"},
        {CERT_E_UNTRUSTEDTESTROOT, "CERT_E_UNTRUSTEDTESTROOT: the chain ends in an untrusted test root"},
        {CERT_E_CRITICAL, "CERT_E_CRITICAL: a certificate has a critical extension Windows does not know"},
        {TRUST_E_CERT_SIGNATURE, "TRUST_E_CERT_SIGNATURE: a certificate's signature does not verify"},
        {TRUST_E_BASIC_CONSTRAINTS, "TRUST_E_BASIC_CONSTRAINTS: a certificate signs others without being a CA"},
        {TRUST_E_EXPLICIT_DISTRUST, "TRUST_E_EXPLICIT_DISTRUST: a certificate of the chain is marked untrusted"},
    };
    for (const Known& entry : known)
        if (static_cast<DWORD>(entry.code) == code) return std::string(entry.text) + " (" + hex(code) + ")";
    return "error " + hex(code);
}

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// Whether the certificate may vouch for servers as this machine's stores
// say: usages an administrator set on a certificate in a store (its
// enhanced-key-usage property) narrow what its own extension allows. An
// empty list with CRYPT_E_NOT_FOUND means every use; any other, none.
bool trustedForServers(PCCERT_CONTEXT certificate) {
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(certificate, 0, nullptr, &size) || size == 0) return false;
    std::vector<unsigned char> room(size);
    auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(room.data());
    if (!CertGetEnhancedKeyUsage(certificate, 0, usage, &size)) return false;
    if (usage->cUsageIdentifier == 0) return static_cast<HRESULT>(GetLastError()) == CRYPT_E_NOT_FOUND;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
        if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_SERVER_AUTH) return true;
    return false;
}

// The certificates the server sent, in a store of their own for the chain
// engine to draw intermediates from; the server's own certificate out.
StorePtr sentCertificates(const PeerChain& chain, CertificatePtr& own) {
    StorePtr store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) return store;
    for (std::size_t i = 0; i < chain.certificates.size(); ++i) {
        const std::string& der = chain.certificates[i];
        PCCERT_CONTEXT added = nullptr;
        if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                              static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                              i == 0 ? &added : nullptr))
            continue;  // one Windows cannot read is left to the chain engine's judgement
        if (i == 0) own.reset(added);
    }
    return store;
}

// The chain engine's chain for server authentication. Revocation is checked
// for every certificate but the root; fetches (intermediates, roots Windows
// updates on demand, revocation lists) share `fetchLimit`.
boost::system::result<ChainPtr, std::string> buildChain(PCCERT_CONTEXT own, HCERTSTORE sent,
                                                        std::chrono::milliseconds fetchLimit) {
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    para.dwUrlRetrievalTimeout = static_cast<DWORD>(fetchLimit.count());
    const DWORD flags = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    if (!CertGetCertificateChain(nullptr, own, nullptr, sent, &para, flags, nullptr, &built))
        return "Windows could not build the chain: error " + hex(GetLastError());
    return ChainPtr(built);
}

// Windows' SSL policy for the server name (none for an address). A
// revoked certificate is refused; when no revocation status could be had
// (no server named one, or none answered in time) the connection goes
// ahead, as browsers let it: Windows is asked to overlook exactly that.
ChainVerdict sslPolicy(PCCERT_CHAIN_CONTEXT chain, const std::string& serverName) {
    std::wstring name = wide(serverName);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = name.empty() ? nullptr : name.data();
    if (name.empty()) ssl.fdwChecks |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    if (!(chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_REVOKED)) ssl.fdwChecks |= SECURITY_FLAG_IGNORE_REVOCATION;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
        return "Windows could not apply its SSL policy: error " + hex(GetLastError());
    if (status.dwError != 0) return reasonText(status.dwError);
    return {};
}

}  // namespace

ChainVerdict windowsChainCheck(const PeerChain& chain, std::chrono::milliseconds fetchLimit) {
    CertificatePtr own;
    StorePtr sent = sentCertificates(chain, own);
    if (!sent) return "Windows could not hold the certificates: error " + hex(GetLastError());
    if (!own) return std::string("Windows cannot read the server's certificate");
    auto built = buildChain(own.get(), sent.get(), fetchLimit);
    if (!built) return built.error();
    if (auto verdict = sslPolicy(built->get(), chain.serverName); !verdict) return verdict;
    // Two rules Windows' policy applies and Wine's does not; with them the
    // verdict is the same on both. A chain Windows could not complete up to
    // a root (the issuer is nowhere to be had) is refused.
    if ((*built)->TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN)
        return reasonText(static_cast<DWORD>(CERT_E_CHAINING));
    // And a root an administrator trusts for other purposes alone vouches
    // for no server: Windows' chain engine weighs the usages its stores set
    // on every certificate of the chain, Wine's only the server's own.
    const CERT_SIMPLE_CHAIN* simple = (*built)->rgpChain[0];
    for (DWORD i = 0; i < simple->cElement; ++i)
        if (!trustedForServers(simple->rgpElement[i]->pCertContext))
            return reasonText(static_cast<DWORD>(CERT_E_WRONG_USAGE));
    return {};
}

}  // namespace transport
