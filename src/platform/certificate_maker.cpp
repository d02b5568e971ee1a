#include "platform/certificate_maker.h"

#include "core/error.h"
#include "platform/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kelvara {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw StateError(std::string("The certificate could not be made: ") + what + " failed.");
    }
}

KeyPtr makeKey() {
    KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "key generation");
    return key;
}

BioPtr readable(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    check(bio != nullptr, "allocation");
    return bio;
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

/// A random positive 63-bit serial, so that certificates made one after another never collide.
void setRandomSerial(X509* cert) {
    const QByteArray bytes = secureRandomBytes(8);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.constData()), 8, nullptr), BN_free);
    check(serial != nullptr, "serial");
    BN_clear_bit(serial.get(), 63);
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr, "serial");
}

std::string pemText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

MadeCertificate encode(X509* cert, EVP_PKEY* key) {
    MadeCertificate result;
    BioPtr certBio(BIO_new(BIO_s_mem()), BIO_free);
    check(certBio && PEM_write_bio_X509(certBio.get(), cert) == 1, "PEM encoding");
    result.certificatePem = pemText(certBio.get());
    BioPtr keyBio(BIO_new(BIO_s_mem()), BIO_free);
    check(keyBio && PEM_write_bio_PrivateKey(keyBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM encoding");
    result.privateKeyPem = pemText(keyBio.get());
    result.holds = holdPrivateKeyPem(result.privateKeyPem);
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    check(length > 0, "DER encoding");
    result.certificateDer = QByteArray(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
    return result;
}

} // namespace

MadeCertificate makeCertificate(const CertificateTerms& terms, const MadeCertificate* issuer) {
    CertPtr issuerCert(nullptr, X509_free);
    KeyPtr issuerKey(nullptr, EVP_PKEY_free);
    if (issuer) {
        issuerCert.reset(PEM_read_bio_X509(readable(issuer->certificatePem).get(), nullptr, nullptr, nullptr));
        issuerKey.reset(PEM_read_bio_PrivateKey(readable(issuer->privateKeyPem).get(), nullptr, nullptr, nullptr));
        check(issuerCert && issuerKey, "reading the issuer");
    }
    const KeyPtr key = makeKey();
    CertPtr cert(X509_new(), X509_free);
    check(cert != nullptr, "allocation");
    X509_set_version(cert.get(), 2);
    setRandomSerial(cert.get());
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(terms.validFrom.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(terms.validUntil.count()));
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(terms.commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuerCert ? X509_get_subject_name(issuerCert.get()) : subject);
    X509* signer = issuerCert ? issuerCert.get() : cert.get();
    if (terms.authority) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        const std::string altNames = "DNS:" + terms.commonName + ",IP:127.0.0.1";
        addExtension(cert.get(), signer, NID_subject_alt_name, altNames.c_str());
    }
    check(X509_sign(cert.get(), issuerKey ? issuerKey.get() : key.get(), EVP_sha256()) > 0, "signing");
    return encode(cert.get(), key.get());
}

} // namespace kelvara
