#include "sim/sim_tls_identity.h"

#include "core/error.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace kelvara::sim {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertificatePtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

void check(bool ok, const char* step) {
    if (!ok) {
        throw Error(std::string("Simulated vehicle certificate: ") + step + " failed.");
    }
}

template <typename Write>
std::string pem(Write write) {
    BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
    check(bio != nullptr && write(bio.get()) == 1, "PEM encoding");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

SimTlsIdentity makeSimTlsIdentity(const std::string& commonName) {
    KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "key generation");
    CertificatePtr certificate(X509_new(), X509_free);
    check(certificate != nullptr, "allocation");
    constexpr long kDay = 24 * 3600;
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kDay);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 365 * kDay);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(certificate.get(), subject);
    check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signing");
    return SimTlsIdentity{pem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); }),
                          pem([&](BIO* bio) {
                              return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
                          })};
}

} // namespace kelvara::sim
