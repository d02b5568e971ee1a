#pragma once

#include "platform/certificate_maker.h"

#include <string>

namespace kelvara::test {

/// A certificate and its private key, made at run time; no key material lives in the repository.
using TestCertificate = MadeCertificate;

enum class Validity {
    valid,
    expired,
    notYetValid
};

/// A self-signed P-256 certificate for `commonName` (also its DNS and 127.0.0.1 IP name).
TestCertificate makeSelfSignedCertificate(const std::string& commonName, Validity validity = Validity::valid);

struct TestCertificateChain {
    TestCertificate authority;
    TestCertificate leaf; ///< issued by `authority`
};

/// A certificate authority and a server certificate it issued for `leafName`.
TestCertificateChain makeCertificateChain(const std::string& leafName);

} // namespace kelvara::test
