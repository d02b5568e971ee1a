#include "brands/mercedes/mercedes_bms_authenticator.h"

#include "core/held_secrets.h"
#include "core/hex.h"
#include "protocol/doip/doip_client.h"

namespace kelvara {
namespace {

using Protocol = MercedesAuthenticationProtocol;

[[noreturn]] void fail(const std::string& code, std::optional<int> nrc = {}, std::optional<int> returnValue = {}) {
    throw MercedesAuthenticationException(code, nrc, returnValue);
}

bool hasPrefix(QByteArrayView bytes, std::initializer_list<int> prefix) {
    if (bytes.size() < static_cast<qsizetype>(prefix.size())) {
        return false;
    }
    qsizetype index = 0;
    for (const int value : prefix) {
        if (byteAt(bytes, index++) != value) {
            return false;
        }
    }
    return true;
}

void appendLength(QByteArray& out, qsizetype length) {
    out.append(static_cast<char>((length >> 8) & 0xFF));
    out.append(static_cast<char>(length & 0xFF));
}

/// A credential payload must fit the two-byte length field and must not be empty.
void checkBlob(QByteArrayView payload) {
    if (payload.isEmpty() || payload.size() > MercedesBmsAuthenticator::kMaxPayload) {
        fail("invalidCredentialPayload");
    }
}

/// `payload` behind its two-byte length: after `authenticationHead` for the authentication
/// service (closed by an empty two-byte field), after `routineHead` for the routine control.
QByteArray blobRequest(Protocol protocol, QByteArrayView payload, QByteArray authenticationHead,
                       QByteArray routineHead) {
    checkBlob(payload);
    const bool authentication = protocol == Protocol::uds29;
    QByteArray request = authentication ? std::move(authenticationHead) : std::move(routineHead);
    request.reserve(request.size() + payload.size() + 4);
    appendLength(request, payload.size());
    request.append(payload);
    if (authentication) {
        request.append(bytesOf({0x00, 0x00}));
    }
    return request;
}

int u16At(QByteArrayView bytes, qsizetype index) {
    return byteAt(bytes, index) << 8 | byteAt(bytes, index + 1);
}

/// 22 <did>: a read of one data identifier.
QByteArray readDataRequest(int did) {
    return bytesOf({0x22, did >> 8, did & 0xFF});
}

/// 10 03: the extended diagnostic session, which the authenticated reads run in.
QByteArray extendedSessionRequest() {
    return bytesOf({0x10, 0x03});
}

MercedesAuthenticationResult unconfirmedResult(const MercedesAuthenticationProfile& profile, int role) {
    MercedesAuthenticationResult result;
    result.profile = profile;
    result.role = role;
    return result;
}

QByteArrayView withoutLeadingZeros(QByteArrayView bytes) {
    qsizetype start = 0;
    while (start + 1 < bytes.size() && byteAt(bytes, start) == 0) {
        ++start;
    }
    return bytes.sliced(start);
}

} // namespace

VehicleTlsConfirmer defaultVehicleTlsConfirmer() {
    return [](DoipClient& client, std::string vin, QByteArray f100Response, int ecuAddress) {
        return client.confirmVehicleTls(std::move(vin), std::move(f100Response), ecuAddress);
    };
}

MercedesBmsAuthenticator::MercedesBmsAuthenticator(MercedesCredentials& credentials,
                                                   std::function<void(const std::string&)> onProgress,
                                                   VehicleTlsConfirmer confirmVehicleTls)
    : m_credentials(credentials), m_onProgress(std::move(onProgress)),
      m_confirmVehicleTls(confirmVehicleTls ? std::move(confirmVehicleTls) : defaultVehicleTlsConfirmer()) {}

QByteArray MercedesBmsAuthenticator::certificateRequest(Protocol protocol, QByteArrayView certificate) {
    // verifyCertificateUnidirectional, communication configuration 0, no client challenge
    return blobRequest(protocol, certificate, bytesOf({0x29, 0x01, 0x00}),
                       bytesOf({0x31, 0x01, 0x02, 0x60, 0x00, 0x00, 0x00, 0x00}));
}

QByteArray MercedesBmsAuthenticator::proofRequest(Protocol protocol, QByteArrayView proof) {
    // proofOfOwnership without an ephemeral public key
    return blobRequest(protocol, proof, bytesOf({0x29, 0x03}),
                       bytesOf({0x31, 0x01, 0x02, 0x60, 0x00, 0x01, 0x00, 0x00}));
}

QByteArray MercedesBmsAuthenticator::parseChallenge(Protocol protocol, QByteArrayView answer) {
    if (protocol == Protocol::uds29) {
        if (!hasPrefix(answer, {0x69, 0x01}) || answer.size() < 5) {
            fail("malformedCertificateResponse");
        }
        if (byteAt(answer, 2) != 0x11) {
            fail("certificateRejected", {}, byteAt(answer, 2));
        }
        const qsizetype challengeLength = u16At(answer, 3);
        // The key length sits after the challenge: check there is room before reading it.
        if (challengeLength < 1 || answer.size() < 5 + challengeLength + 2) {
            fail("malformedChallenge");
        }
        const qsizetype keyLength = u16At(answer, 5 + challengeLength);
        if (answer.size() != 5 + challengeLength + 2 + keyLength) {
            fail("malformedChallenge");
        }
        return answer.sliced(5, challengeLength).toByteArray();
    }
    if (!hasPrefix(answer, {0x71, 0x01, 0x02, 0x60}) || answer.size() < 8) {
        fail("malformedCertificateResponse");
    }
    if (byteAt(answer, 5) != 0x00) {
        fail("certificateRejected", {}, byteAt(answer, 5));
    }
    const qsizetype challengeLength = u16At(answer, 6);
    if (challengeLength < 1 || answer.size() != 8 + challengeLength) {
        fail("malformedChallenge");
    }
    return answer.sliced(8).toByteArray();
}

void MercedesBmsAuthenticator::verifyProofResponse(Protocol protocol, QByteArrayView answer) {
    if (protocol == Protocol::uds29) {
        if (!hasPrefix(answer, {0x69, 0x03}) || answer.size() < 3) {
            fail("malformedProofResponse");
        }
        if (byteAt(answer, 2) != 0x12) {
            fail("proofRejected", {}, byteAt(answer, 2));
        }
        return;
    }
    if (!hasPrefix(answer, {0x71, 0x01, 0x02, 0x60}) || answer.size() < 6) {
        fail("malformedProofResponse");
    }
    const int status = byteAt(answer, 5);
    if (status != 0x01 && status != 0x03) {
        fail("proofRejected", {}, status);
    }
}

bool MercedesBmsAuthenticator::sameUnsigned(QByteArrayView a, QByteArrayView b) {
    return withoutLeadingZeros(a) == withoutLeadingZeros(b);
}

void MercedesBmsAuthenticator::progress(const std::string& text) const {
    if (m_onProgress) {
        m_onProgress(text);
    }
}

QCoro::Task<DoipUdsResult> MercedesBmsAuthenticator::positive(DoipClient& client, QByteArray request) {
    auto answered = client.requestUds(kBatteryController, std::move(request), true);
    DoipUdsResult result = co_await std::move(answered);
    if (!result.positive) {
        fail("ecuRejectedAuthenticationStep", result.nrc);
    }
    co_return result;
}

QCoro::Task<QByteArray> MercedesBmsAuthenticator::readData(DoipClient& client, int did) {
    auto answered = positive(client, readDataRequest(did));
    const DoipUdsResult result = co_await std::move(answered);
    co_return result.data;
}

QCoro::Task<MercedesAuthenticationResult> MercedesBmsAuthenticator::authenticate(DoipClient& client,
                                                                                 std::optional<QByteArray> expectedF100,
                                                                                 std::string family, std::string vin,
                                                                                 int target) {
    if (target != kBatteryController || !isExactVin(vin)) {
        fail("invalidTargetOrVin");
    }

    progress("Checking BMS diagnostic identity");
    auto f100Answered = positive(client, readDataRequest(0xF100));
    const DoipUdsResult f100 = co_await std::move(f100Answered);
    const auto profile = MercedesAuthenticationProfile::fromF100(f100.fullResponse, family);
    if (!profile || profile->family != family || (expectedF100 && *expectedF100 != f100.fullResponse)) {
        fail("unsupportedBmsIdentity");
    }
    auto f190Read = readData(client, 0xF190);
    const QByteArray f190 = co_await std::move(f190Read);
    if (f190.size() != 17 || QByteArrayView(f190) != QByteArrayView(vin.data(), static_cast<qsizetype>(vin.size()))) {
        fail("vehicleIdentityMismatch");
    }
    auto confirmed = m_confirmVehicleTls(client, vin, f100.fullResponse, target);
    co_await std::move(confirmed);

    progress("Reading BMS certificate authority identification");
    auto backendRead = readData(client, 0x0182);
    const QByteArray backendId = co_await std::move(backendRead);
    if (backendId.size() != 20) {
        fail("unsupportedBackendIdentifier");
    }

    progress("Selecting an existing diagnostic credential");
    auto selected = m_credentials.diagnosticCertificate(backendId, profile->family, vin);
    const ZenZefiDiagnosticCertificate credential = co_await std::move(selected);
    if (credential.role == 0) {
        fail("unsuitableDiagnosticCredential");
    }
    // Whoever issued them, the certificate and proof are masked in every log while the run uses them.
    const HeldSecret heldCertificate(credential.certificate.toStdString());

    progress("Submitting diagnostic certificate to BMS");
    auto certificateSubmitted = positive(client, certificateRequest(profile->protocol, credential.certificate));
    const DoipUdsResult certificateAnswer = co_await std::move(certificateSubmitted);
    const QByteArray challenge = parseChallenge(profile->protocol, certificateAnswer.fullResponse);

    progress("Requesting proof for the fresh BMS challenge");
    auto proven = m_credentials.proofOfOwnership(backendId, challenge, credential.serial);
    const QByteArray proof = co_await std::move(proven);
    const HeldSecret heldProof(proof.toStdString());

    progress("Verifying diagnostic identity with BMS");
    auto proofSubmitted = positive(client, proofRequest(profile->protocol, proof));
    const DoipUdsResult proofAnswer = co_await std::move(proofSubmitted);
    verifyProofResponse(profile->protocol, proofAnswer.fullResponse);

    progress("Starting authenticated diagnostic session");
    auto sessionStarted = positive(client, extendedSessionRequest());
    co_await std::move(sessionStarted);

    MercedesAuthenticationResult result = unconfirmedResult(*profile, credential.role);
    if (profile->protocol == Protocol::uds29) {
        auto roleRead = readData(client, 0x018C);
        const QByteArray role = co_await std::move(roleRead);
        if (role.size() != 1 || byteAt(role, 0) != credential.role) {
            fail("authenticatedRoleMismatch");
        }
        result.roleConfirmed = true;
    } else {
        auto certificateInfoRead = readData(client, 0x0184);
        const QByteArray certificateInfo = co_await std::move(certificateInfoRead);
        if (certificateInfo.size() < 16 || certificateInfo.size() > 31 ||
            !sameUnsigned(QByteArrayView(certificateInfo).sliced(15), credential.serial)) {
            fail("authenticatedCertificateMismatch");
        }
        result.serialConfirmed = true;
    }

    progress("Diagnostic authentication completed");
    co_return result;
}

} // namespace kelvara
