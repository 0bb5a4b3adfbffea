// The server certificate, read back with OpenSSL from the DER bytes that the
// listener presents, and checked field by field.

#include "identity/cert.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

using identity::ServerCertificate;
using identity::X509Ptr;

// Each deleter here hands one OpenSSL type to its matching free function, so a unique_ptr releases
// the object even when a failed ASSERT returns from the test early.
struct BignumDeleter {
    void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
struct StoreDeleter {
    void operator()(X509_STORE* p) const noexcept { X509_STORE_free(p); }
};
struct StoreCtxDeleter {
    void operator()(X509_STORE_CTX* p) const noexcept { X509_STORE_CTX_free(p); }
};
struct GeneralNamesDeleter {
    void operator()(GENERAL_NAMES* p) const noexcept { GENERAL_NAMES_free(p); }
};
struct BasicConstraintsDeleter {
    void operator()(BASIC_CONSTRAINTS* p) const noexcept { BASIC_CONSTRAINTS_free(p); }
};
struct ExtendedKeyUsageDeleter {
    void operator()(EXTENDED_KEY_USAGE* p) const noexcept { EXTENDED_KEY_USAGE_free(p); }
};

std::time_t now() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

// ADD_FAILURE records the error without stopping, and the caller then gets an empty certificate.
// Check its pointers before use.
ServerCertificate generate() {
    auto made = identity::generateTLSCert();
    if (!made) ADD_FAILURE() << made.error();
    return made ? std::move(*made) : ServerCertificate{};
}

// d2i_X509 moves `in` past the bytes it consumed, so trailing data leaves it short of the end.
// With empty input both positions are equal, and only the caller's null check notices.
X509Ptr parseDer(const std::vector<unsigned char>& der) {
    const unsigned char* in = der.data();
    X509Ptr cert(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    EXPECT_EQ(in, der.data() + der.size()) << "the chain must be exactly one certificate";
    return cert;
}

// The length is passed explicitly because the content may hold zero bytes, as the address 7f 00 00
// 01 does. ASN1_TIME is the same structure, so times can be read this way too.
std::string text(const ASN1_STRING* s) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
}

// Starting from null makes OpenSSL allocate the number, which the caller then owns. If the key
// lacks the parameter, a failure is recorded and the result is null.
std::unique_ptr<BIGNUM, BignumDeleter> rsaParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    return std::unique_ptr<BIGNUM, BignumDeleter>(bn);
}

// One certificate serves the whole suite, which saves an RSA key generation per test. Each test
// parses its own copy from the shared DER bytes.
class ServerCertificateTest : public ::testing::Test {
protected:
    // The two clock readings must enclose the generation: the validity checks rely on before_ <=
    // notBefore <= after_.
    static void SetUpTestSuite() {
        before_ = now();
        made_ = generate();
        after_ = now();
    }
    static void TearDownTestSuite() { made_ = {}; }

    // A failed ASSERT here keeps the test body from running, so the tests use cert_ without
    // checking it for null.
    void SetUp() override {
        cert_ = parseDer(made_.der);
        ASSERT_NE(cert_, nullptr);
    }

    static inline std::time_t before_{};
    static inline std::time_t after_{};
    static inline ServerCertificate made_;
    X509Ptr cert_;
};

TEST_F(ServerCertificateTest, HeaderNamesAndKeyMatchTheTemplate) {
    X509* cert = cert_.get();
    EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);

    // Subject and issuer: the organization alone, no common name.
    for (const X509_NAME* name : {X509_get_subject_name(cert), X509_get_issuer_name(cert)}) {
        ASSERT_EQ(X509_NAME_entry_count(name), 1);
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, 0);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_organizationName);
        EXPECT_EQ(text(X509_NAME_ENTRY_get_data(entry)), "QZV Secure Local Proxy");
    }

    // Validity: UTCTime to the second ("YYMMDDHHMMSSZ"), starting within the
    // call and ending 24 hours after a second clock reading.
    const ASN1_TIME* notBefore = X509_get0_notBefore(cert);
    const ASN1_TIME* notAfter = X509_get0_notAfter(cert);
    for (const ASN1_TIME* t : {notBefore, notAfter}) {
        EXPECT_EQ(ASN1_STRING_type(t), V_ASN1_UTCTIME);
        EXPECT_EQ(text(t).size(), 13u) << text(t);
    }
    // The comparison gives -2 on error, which this check rejects but the next one alone would
    // accept.
    EXPECT_GE(ASN1_TIME_cmp_time_t(notBefore, before_), 0);
    EXPECT_LE(ASN1_TIME_cmp_time_t(notBefore, after_), 0);
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, notBefore, notAfter), 1);
    long span = days * 86400L + seconds;
    EXPECT_GE(span, 86400);
    // Both times come from readings between before_ and after_, so the span can exceed a day only
    // by that gap. With readings 100 and 102, up to 86402 seconds pass.
    EXPECT_LE(span, 86400 + (after_ - before_));

    const EVP_PKEY* key = X509_get0_pubkey(cert);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EXPECT_TRUE(BN_is_word(rsaParam(key, OSSL_PKEY_PARAM_RSA_E).get(), 65537));

    // This proves only that the certificate's own key signed it; dates, purpose and names are left
    // to verifyFor.
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1) << "self-signature";
}

TEST_F(ServerCertificateTest, ExactlyTheFourExtensionsInOrder) {
    X509* cert = cert_.get();
    struct Expected {
        int nid;
        bool critical;
    };
    const Expected expected[] = {
        {NID_key_usage, true},
        {NID_ext_key_usage, false},
        {NID_basic_constraints, true},
        {NID_subject_alt_name, false},
    };
    // Four and no more: in particular no subject or authority key identifier.
    ASSERT_EQ(X509_get_ext_count(cert), 4);
    for (int i = 0; i < 4; ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), expected[i].nid) << i;
        EXPECT_EQ(X509_EXTENSION_get_critical(ext) == 1, expected[i].critical) << i;
    }
    EXPECT_EQ(X509_get0_subject_key_id(cert), nullptr);
    EXPECT_EQ(X509_get0_authority_key_id(cert), nullptr);

    // Equality rejects extra usage bits: 0x80 | 0x20 is 0xA0. A missing extension reads as
    // UINT32_MAX, so it fails too.
    EXPECT_EQ(X509_get_key_usage(cert), uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});

    // The decoded copy belongs to the caller. Null means the extension is absent, repeated or
    // undecodable.
    std::unique_ptr<EXTENDED_KEY_USAGE, ExtendedKeyUsageDeleter> eku(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
    ASSERT_NE(eku, nullptr);
    ASSERT_EQ(sk_ASN1_OBJECT_num(eku.get()), 1);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), 0)), NID_server_auth);

    std::unique_ptr<BASIC_CONSTRAINTS, BasicConstraintsDeleter> bc(
        static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr)));
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(bc->ca, 0);
    EXPECT_EQ(bc->pathlen, nullptr);

    std::unique_ptr<GENERAL_NAMES, GeneralNamesDeleter> san(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    ASSERT_NE(san, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(san.get()), 1) << "one IP address and no DNS name";
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(san.get(), 0);
    // The type says which member of the union `d` is valid, so it must be settled before iPAddress
    // is read.
    ASSERT_EQ(name->type, GEN_IPADD);
    // Without the explicit length 4, the expected string would end at the first zero byte and hold
    // only 7f.
    EXPECT_EQ(text(name->d.iPAddress), std::string("\x7f\x00\x00\x01", 4));
}

// What a name-checking TLS client concludes: the certificate, trusted as its
// own anchor, is a valid server certificate for 127.0.0.1 and nothing else.
std::optional<int> verifyFor(X509* cert, const char* ip, const char* host) {
    // The context refers to the store, so it is declared second and destroyed first.
    std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> ctx(X509_STORE_CTX_new());
    // A setup failure gives nullopt, which equals no outcome code and so cannot pass for
    // X509_V_OK, which is 0.
    if (!store || !ctx || X509_STORE_add_cert(store.get(), cert) != 1 ||
        X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1)
        return std::nullopt;
    // The context owns these parameters. They must be set after init and before verification; a
    // null ip or host leaves that check out.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (ip) X509_VERIFY_PARAM_set1_ip_asc(param, ip);
    if (host) X509_VERIFY_PARAM_set1_host(param, host, 0);
    // The return value is not needed, because the context keeps the error code that tells a name
    // mismatch from an address mismatch.
    X509_verify_cert(ctx.get());
    return X509_STORE_CTX_get_error(ctx.get());
}

TEST_F(ServerCertificateTest, ValidAsServerCertificateFor127001Only) {
    struct Case {
        const char* ip;
        const char* host;
        int outcome;
    };
    const Case cases[] = {
        {"127.0.0.1", nullptr, X509_V_OK},
        {nullptr, "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
        {nullptr, "127.0.0.1", X509_V_ERR_HOSTNAME_MISMATCH},  // no DNS name of that text
        {"::1", nullptr, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"127.0.0.2", nullptr, X509_V_ERR_IP_ADDRESS_MISMATCH},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verifyFor(cert_.get(), c.ip, c.host), c.outcome) << (c.ip ? c.ip : c.host);
    }
}

// The DER bytes and the loaded objects are separate members, so a mismatch between them would go
// unnoticed by the tests that read only cert_.
TEST_F(ServerCertificateTest, LoadedPairIsThePresentedCertificateAndItsKey) {
    ASSERT_NE(made_.certificate, nullptr);
    ASSERT_NE(made_.key, nullptr);
    EXPECT_EQ(X509_cmp(made_.certificate.get(), cert_.get()), 0);
    EXPECT_EQ(X509_check_private_key(cert_.get(), made_.key.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_base_id(made_.key.get()), EVP_PKEY_RSA);
    // A private key, not only the public half of the certificate.
    EXPECT_NE(rsaParam(made_.key.get(), OSSL_PKEY_PARAM_RSA_D), nullptr);
}

TEST(ServerCertificateGeneration, EveryCallMakesANewKeyAndCertificate) {
    ServerCertificate first = generate();
    ServerCertificate second = generate();
    // After a failed generation both pointers may be null; stopping here keeps them out of the
    // comparisons below.
    ASSERT_TRUE(first.key && second.key);
    EXPECT_NE(first.der, second.der);
    // Only 1 means equal keys; zero and negative results cover different or incomparable ones,
    // hence the test against 1.
    EXPECT_NE(EVP_PKEY_eq(first.key.get(), second.key.get()), 1);
    EXPECT_NE(X509_check_private_key(first.certificate.get(), second.key.get()), 1);
    // The serial number stays 1 in both, so it cannot be used to tell two generated certificates
    // apart.
    for (const ServerCertificate* made : {&first, &second}) {
        X509Ptr cert = parseDer(made->der);
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);
    }
}

}  // namespace
