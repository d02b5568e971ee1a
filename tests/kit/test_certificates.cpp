#include "kit/test_certificates.h"

namespace kelvara::test {
namespace {

CertificateTerms termsFor(const std::string& name, Validity validity, bool authority) {
    using namespace std::chrono_literals;
    constexpr std::chrono::seconds day = 24h;
    CertificateTerms terms{.commonName = name, .authority = authority};
    switch (validity) {
    case Validity::valid:
        break;
    case Validity::expired:
        terms.validFrom = -30 * day;
        terms.validUntil = -day;
        break;
    case Validity::notYetValid:
        terms.validFrom = 30 * day;
        terms.validUntil = 60 * day;
        break;
    }
    return terms;
}

} // namespace

TestCertificate makeSelfSignedCertificate(const std::string& commonName, Validity validity) {
    return makeCertificate(termsFor(commonName, validity, false));
}

TestCertificateChain makeCertificateChain(const std::string& leafName) {
    TestCertificate authority = makeCertificate(termsFor("Kelvara Test Authority", Validity::valid, true));
    TestCertificate leaf = makeCertificate(termsFor(leafName, Validity::valid, false), &authority);
    return {std::move(authority), std::move(leaf)};
}

} // namespace kelvara::test
