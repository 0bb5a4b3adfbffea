#pragma once
// The server's TLS identity: a fresh RSA key and a self-signed certificate for
// 127.0.0.1, made once at start-up and held in memory only.

#include <boost/system/result.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace identity {

struct X509Deleter {
    void operator()(X509* p) const noexcept { X509_free(p); }
};
struct PrivateKeyDeleter {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};

using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PrivateKeyPtr = std::unique_ptr<EVP_PKEY, PrivateKeyDeleter>;

struct ServerCertificate {
    std::vector<unsigned char> der;  // the chain: exactly one DER certificate
    X509Ptr certificate;             // parsed back from the PEM text
    PrivateKeyPtr key;               // parsed back from the PEM text
};

// Makes a new RSA-2048 key and a self-signed certificate valid for 24 hours,
// naming only the IP address 127.0.0.1. A failure comes back as a short text
// (OpenSSL's own reason where it gives one); it never holds key material.
boost::system::result<ServerCertificate, std::string> generateTLSCert();

}  // namespace identity
