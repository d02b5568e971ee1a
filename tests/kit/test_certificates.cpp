#include "kit/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace kelvara::test {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

KeyPtr makeKey() {
    KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

CertPtr makeCertificate(const std::string& name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool isAuthority,
                        Validity validity) {
    CertPtr cert(X509_new(), X509_free);
    check(cert != nullptr, "allocation");
    X509_set_version(cert.get(), 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    constexpr long day = 24 * 3600;
    switch (validity) {
    case Validity::valid:
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -day);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365 * day);
        break;
    case Validity::expired:
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30 * day);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), -day);
        break;
    case Validity::notYetValid:
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 30 * day);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60 * day);
        break;
    }
    X509_set_pubkey(cert.get(), key);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
    X509* issuerCert = issuer ? issuer : cert.get();
    if (isAuthority) {
        addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), issuerCert, NID_basic_constraints, "CA:FALSE");
        const std::string altNames = "DNS:" + name + ",IP:127.0.0.1";
        addExtension(cert.get(), issuerCert, NID_subject_alt_name, altNames.c_str());
    }
    check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
    return cert;
}

TestCertificate encode(X509* cert, EVP_PKEY* key) {
    TestCertificate result;
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(certBio.get(), cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(certBio.get(), &data);
    result.certificatePem.assign(data, static_cast<std::size_t>(size));

    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(keyBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    size = BIO_get_mem_data(keyBio.get(), &data);
    result.privateKeyPem.assign(data, static_cast<std::size_t>(size));

    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    check(length > 0, "DER encoding");
    result.certificateDer = QByteArray(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
    return result;
}

} // namespace

TestCertificate makeSelfSignedCertificate(const std::string& commonName, Validity validity) {
    const KeyPtr key = makeKey();
    const CertPtr cert = makeCertificate(commonName, key.get(), nullptr, key.get(), false, validity);
    return encode(cert.get(), key.get());
}

TestCertificateChain makeCertificateChain(const std::string& leafName) {
    const KeyPtr authorityKey = makeKey();
    const CertPtr authority =
        makeCertificate("Kelvara Test Authority", authorityKey.get(), nullptr, authorityKey.get(), true, Validity::valid);
    const KeyPtr leafKey = makeKey();
    const CertPtr leaf = makeCertificate(leafName, leafKey.get(), authority.get(), authorityKey.get(), false, Validity::valid);
    return {encode(authority.get(), authorityKey.get()), encode(leaf.get(), leafKey.get())};
}

} // namespace kelvara::test
