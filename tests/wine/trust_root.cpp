// Adds a CA's root certificate to the machine's ROOT store, as an
// administrator's tool does, for the tests that have proxy.exe verify an
// upstream's certificate under Wine. With --not-for-servers the root is
// trusted for client authentication alone: the store's usage property on
// it leaves server authentication out.
//
// Usage: trust_root.exe [--not-for-servers] CA.pem
// Exit status 0 when the root is in the store, 1 otherwise (the reason on
// standard error).

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "trust_root: %s: error 0x%08lX\n", what, static_cast<unsigned long>(GetLastError()));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool notForServers = argc == 3 && std::strcmp(argv[1], "--not-for-servers") == 0;
    if (argc != (notForServers ? 3 : 2)) {
        std::fprintf(stderr, "Usage: trust_root.exe [--not-for-servers] CA.pem\n");
        return 2;
    }
    std::ifstream in(argv[argc - 1], std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    DWORD size = 0;
    if (pem.empty() || !CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                             nullptr, &size, nullptr, nullptr))
        return fail("reading the certificate");
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                              nullptr, nullptr))
        return fail("reading the certificate");

    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (!store) return fail("opening the machine's ROOT store");
    PCCERT_CONTEXT added = nullptr;
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                          &added))
        return fail("adding the certificate");
    if (notForServers) {
        char clientAuth[] = szOID_PKIX_KP_CLIENT_AUTH;
        LPSTR usages[] = {clientAuth};
        CERT_ENHKEY_USAGE usage{1, usages};
        if (!CertSetEnhancedKeyUsage(added, &usage)) return fail("setting the certificate's usage");
    }
    CertFreeCertificateContext(added);
    CertCloseStore(store, 0);
    return 0;
}
