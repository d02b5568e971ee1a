#include "platform/loopback_server_certificate.h"

#include "kit/test_certificates.h"

namespace kelvara::test {

localcloud::ServerCertificate loopbackServerCertificate() {
    TestCertificate made = makeSelfSignedCertificate("127.0.0.1");
    return {.certificatePem = std::move(made.certificatePem), .privateKeyPem = std::move(made.privateKeyPem)};
}

} // namespace kelvara::test
