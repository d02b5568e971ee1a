#include "sim/sim_tls_identity.h"

#include "platform/certificate_maker.h"

namespace kelvara::sim {

SimTlsIdentity makeSimTlsIdentity(const std::string& commonName) {
    MadeCertificate made = makeCertificate(CertificateTerms{.commonName = commonName});
    return SimTlsIdentity{std::move(made.certificatePem), std::move(made.privateKeyPem)};
}

} // namespace kelvara::sim
