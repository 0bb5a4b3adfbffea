#include "identity/cert.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace identity {

namespace {

template <class T>
using Result = boost::system::result<T, std::string>;

struct BioDeleter {
    void operator()(BIO* p) const noexcept { BIO_free(p); }
};
struct BitStringDeleter {
    void operator()(ASN1_BIT_STRING* p) const noexcept { ASN1_BIT_STRING_free(p); }
};
struct ExtendedKeyUsageDeleter {
    void operator()(EXTENDED_KEY_USAGE* p) const noexcept { EXTENDED_KEY_USAGE_free(p); }
};
struct BasicConstraintsDeleter {
    void operator()(BASIC_CONSTRAINTS* p) const noexcept { BASIC_CONSTRAINTS_free(p); }
};
struct GeneralNameDeleter {
    void operator()(GENERAL_NAME* p) const noexcept { GENERAL_NAME_free(p); }
};
struct GeneralNamesDeleter {
    void operator()(GENERAL_NAMES* p) const noexcept { GENERAL_NAMES_free(p); }
};
struct OctetStringDeleter {
    void operator()(ASN1_OCTET_STRING* p) const noexcept { ASN1_OCTET_STRING_free(p); }
};

using BioPtr = std::unique_ptr<BIO, BioDeleter>;

constexpr std::string_view organization = "QZV Secure Local Proxy";
constexpr long validitySeconds = 24 * 60 * 60;
constexpr int keyBits = 2048;

// OpenSSL's error queue is per thread; this keeps failures of earlier calls
// from being reported as ours, and leaves nothing behind for later callers.
struct ErrorQueueScope {
    ErrorQueueScope() { ERR_clear_error(); }
    ~ErrorQueueScope() { ERR_clear_error(); }
    ErrorQueueScope(const ErrorQueueScope&) = delete;
    ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

// "what: reason; reason". Only the reason codes are used: the extra data
// OpenSSL may attach to an error is left out, so no input can leak through.
std::string failure(std::string_view what) {
    std::string text(what);
    const char* separator = ": ";
    while (unsigned long code = ERR_get_error()) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += separator;
        text += reason;
        separator = "; ";
    }
    return text;
}

std::time_t readClock() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

struct KeyContextDeleter {
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};

// One RSA key generation, given up (null) once `stop` is set: OpenSSL calls
// back now and then while it searches for primes.
PrivateKeyPtr generateKey(const std::atomic<bool>& stop) {
    std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), keyBits) != 1)
        return nullptr;
    EVP_PKEY_CTX_set_app_data(context.get(), const_cast<std::atomic<bool>*>(&stop));
    EVP_PKEY_CTX_set_cb(context.get(), [](EVP_PKEY_CTX* ctx) noexcept {
        return static_cast<const std::atomic<bool>*>(EVP_PKEY_CTX_get_app_data(ctx))->load() ? 0 : 1;
    });
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(context.get(), &key) != 1) return nullptr;
    return PrivateKeyPtr(key);
}

// The time to find two 1024-bit primes varies several-fold from run to run
// and is start-up's longest step. With a second core, two generations race
// and the first key found is used: the others' candidates are as random,
// and the wait is the shorter of two.
Result<PrivateKeyPtr> makeKey() {
    // The default public exponent is 65537; the key comes from OpenSSL's CSPRNG.
    std::atomic<bool> found{false};
    PrivateKeyPtr raced;
    std::thread racer;
    if (std::thread::hardware_concurrency() >= 2) {
        try {
            racer = std::thread([&] {
                PrivateKeyPtr key = generateKey(found);
                if (key && !found.exchange(true)) raced = std::move(key);
            });
        } catch (const std::system_error&) {
            // No second thread: one generation alone.
        }
    }
    PrivateKeyPtr own = generateKey(found);
    bool ownFirst = own && !found.exchange(true);
    if (racer.joinable()) racer.join();
    PrivateKeyPtr key = ownFirst ? std::move(own) : std::move(raced);
    if (!key) return failure("generating the RSA key");
    ERR_clear_error();  // the generation given up left its reason behind
    return key;
}

bool fillName(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    const auto* text = reinterpret_cast<const unsigned char*>(organization.data());
    return X509_NAME_add_entry_by_NID(subject, NID_organizationName, MBSTRING_UTF8, text,
                                      static_cast<int>(organization.size()), -1, 0) == 1 &&
           X509_set_issuer_name(cert, subject) == 1;
}

// ASN1_TIME_set writes UTCTime for years 1950-2049, to the whole second.
bool fillValidity(X509* cert) {
    std::time_t notBefore = readClock();
    if (!ASN1_TIME_set(X509_getm_notBefore(cert), notBefore)) return false;
    std::time_t notAfter = readClock() + validitySeconds;
    return ASN1_TIME_set(X509_getm_notAfter(cert), notAfter) != nullptr;
}

bool fillTemplate(X509* cert, EVP_PKEY* key) {
    return X509_set_version(cert, X509_VERSION_3) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
           fillName(cert) && fillValidity(cert) && X509_set_pubkey(cert, key) == 1;
}

bool addExtension(X509* cert, int nid, void* value, bool critical) {
    return X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) == 1;
}

bool addKeyUsage(X509* cert) {
    std::unique_ptr<ASN1_BIT_STRING, BitStringDeleter> usage(ASN1_BIT_STRING_new());
    constexpr int digitalSignature = 0;
    constexpr int keyEncipherment = 2;
    return usage && ASN1_BIT_STRING_set_bit(usage.get(), digitalSignature, 1) == 1 &&
           ASN1_BIT_STRING_set_bit(usage.get(), keyEncipherment, 1) == 1 &&
           addExtension(cert, NID_key_usage, usage.get(), true);
}

bool addExtendedKeyUsage(X509* cert) {
    std::unique_ptr<EXTENDED_KEY_USAGE, ExtendedKeyUsageDeleter> usage(sk_ASN1_OBJECT_new_null());
    return usage && sk_ASN1_OBJECT_push(usage.get(), OBJ_nid2obj(NID_server_auth)) > 0 &&
           addExtension(cert, NID_ext_key_usage, usage.get(), false);
}

bool addBasicConstraints(X509* cert) {
    // A fresh BASIC_CONSTRAINTS has the CA flag off and no path length.
    std::unique_ptr<BASIC_CONSTRAINTS, BasicConstraintsDeleter> constraints(BASIC_CONSTRAINTS_new());
    return constraints && addExtension(cert, NID_basic_constraints, constraints.get(), true);
}

bool addSubjectAltName(X509* cert) {
    static constexpr unsigned char loopback[4] = {127, 0, 0, 1};
    std::unique_ptr<ASN1_OCTET_STRING, OctetStringDeleter> address(ASN1_OCTET_STRING_new());
    if (!address || ASN1_OCTET_STRING_set(address.get(), loopback, sizeof loopback) != 1) return false;
    std::unique_ptr<GENERAL_NAME, GeneralNameDeleter> name(GENERAL_NAME_new());
    if (!name) return false;
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, address.release());
    std::unique_ptr<GENERAL_NAMES, GeneralNamesDeleter> names(GENERAL_NAMES_new());
    if (!names || sk_GENERAL_NAME_push(names.get(), name.get()) <= 0) return false;
    name.release();  // now owned by names
    return addExtension(cert, NID_subject_alt_name, names.get(), false);
}

// The extensions are built from their structures and appended in this order.
// No configuration or X509V3_CTX is involved, so OpenSSL adds no key
// identifiers of its own.
bool addExtensions(X509* cert) {
    return addKeyUsage(cert) && addExtendedKeyUsage(cert) && addBasicConstraints(cert) && addSubjectAltName(cert);
}

Result<X509Ptr> createCertificate(EVP_PKEY* key) {
    X509Ptr cert(X509_new());
    if (!cert || !fillTemplate(cert.get(), key)) return failure("filling the certificate");
    if (!addExtensions(cert.get())) return failure("adding the certificate extensions");
    // Self-signed: the template is its own issuer and the new key signs it.
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return failure("signing the certificate");
    return cert;
}

struct PemTexts {
    BioPtr certificate;
    BioPtr key;  // secure memory: cleared when freed
};

Result<PemTexts> encodePem(X509* cert, EVP_PKEY* key) {
    PemTexts pem{BioPtr(BIO_new(BIO_s_mem())), BioPtr(BIO_new(BIO_s_secmem()))};
    if (!pem.certificate || !pem.key) return failure("allocating memory for the PEM texts");
    if (PEM_write_bio_X509(pem.certificate.get(), cert) != 1) return failure("encoding the certificate");
    // The traditional form of an RSA key is PKCS #1: "RSA PRIVATE KEY".
    if (PEM_write_bio_PrivateKey_traditional(pem.key.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return failure("encoding the private key");
    return pem;
}

// The key was written unencrypted; never fall back to asking for a pass phrase.
int noPassphrase(char*, int, int, void*) { return 0; }

Result<std::vector<unsigned char>> toDer(X509* cert) {
    int size = i2d_X509(cert, nullptr);
    if (size <= 0) return failure("encoding the certificate as DER");
    std::vector<unsigned char> der(static_cast<size_t>(size));
    unsigned char* out = der.data();
    if (i2d_X509(cert, &out) != size) return failure("encoding the certificate as DER");
    return der;
}

Result<ServerCertificate> loadPair(PemTexts pem) {
    X509Ptr cert(PEM_read_bio_X509(pem.certificate.get(), nullptr, noPassphrase, nullptr));
    if (!cert) return failure("loading the certificate");
    PrivateKeyPtr key(PEM_read_bio_PrivateKey(pem.key.get(), nullptr, noPassphrase, nullptr));
    if (!key) return failure("loading the private key");
    if (X509_check_private_key(cert.get(), key.get()) != 1)
        return failure("the private key does not match the certificate");
    auto der = toDer(cert.get());
    if (!der) return der.error();
    return ServerCertificate{std::move(*der), std::move(cert), std::move(key)};
}

}  // namespace

Result<ServerCertificate> generateTLSCert() {
    ErrorQueueScope errors;
    auto key = makeKey();
    if (!key) return key.error();
    auto cert = createCertificate(key->get());
    if (!cert) return cert.error();
    auto pem = encodePem(cert->get(), key->get());
    if (!pem) return pem.error();
    return loadPair(std::move(*pem));
}

}  // namespace identity
