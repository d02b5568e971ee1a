#pragma once

#include "core/held_secrets.h"

#include <QByteArray>

#include <chrono>
#include <string>
#include <vector>

namespace kelvara {

/// A certificate and its private key made at run time, so that no key material lives on disk
/// longer than the program that made it wants.
struct MadeCertificate {
    std::string certificatePem;
    std::string privateKeyPem;
    QByteArray certificateDer;
    std::vector<HeldSecret> holds{}; ///< the private key, masked in every log while a copy lives
};

/// What to put in a certificate. The validity is relative to now; a server certificate (not an
/// authority) names `commonName` as its DNS name and 127.0.0.1 as its IP name.
struct CertificateTerms {
    std::string commonName{};
    std::chrono::seconds validFrom{-std::chrono::hours(24)};
    std::chrono::seconds validUntil{std::chrono::hours(24 * 365)};
    bool authority{false};
};

/// A P-256 key and a certificate signed with SHA-256 by `issuer`, or by its own key when none.
/// StateError when OpenSSL fails or the issuer's PEM cannot be read.
MadeCertificate makeCertificate(const CertificateTerms& terms, const MadeCertificate* issuer = nullptr);

} // namespace kelvara
