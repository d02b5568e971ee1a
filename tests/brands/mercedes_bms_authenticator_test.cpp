#include "brands/mercedes/mercedes_bms_authenticator.h"

#include "core/hex.h"
#include "core/text.h"
#include "protocol/doip/doip_client.h"
#include "sim/battery_controller_script.h"
#include "kit/hex_text.h"
#include "kit/capturing_log.h"
#include "sim/doip_gateway_simulator.h"
#include "kit/run_sync.h"
#include "kit/thrown_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using Protocol = MercedesAuthenticationProtocol;
using sim::BatteryControllerScript;
using sim::DoipGatewaySimulator;
using test::CapturingLog;
using test::runSync;
using test::runSyncError;
using test::thrownText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using test::hex;

/// Hands out one scripted credential and records what was asked, in order.
class FakeCredentials final : public MercedesCredentials {
public:
    QCoro::Task<ZenZefiDiagnosticCertificate> diagnosticCertificate(QByteArray backendId, std::string family,
                                                                    std::string vin) override {
        calls.push_back("certificate");
        seenBackendId = backendId;
        seenFamily = family;
        seenVin = vin;
        co_return credential;
    }
    QCoro::Task<QByteArray> proofOfOwnership(QByteArray backendId, QByteArray challenge, QByteArray serial) override {
        calls.push_back("proof");
        seenChallenge = challenge;
        seenSerial = serial;
        (void)backendId;
        co_return proof;
    }

    ZenZefiDiagnosticCertificate credential{};
    QByteArray proof{};
    std::vector<std::string> calls{};
    QByteArray seenBackendId{};
    std::string seenFamily{};
    std::string seenVin{};
    QByteArray seenChallenge{};
    QByteArray seenSerial{};
};

/// A simulator scripted as a battery controller, a connected client and matching credentials.
struct AuthenticatorBench {
    explicit AuthenticatorBench(std::string family, std::function<void(BatteryControllerScript&)> adjust = {}) {
        script.family = std::move(family);
        if (adjust) {
            adjust(script);
        }
        script.install(gateway);
        credentials.credential = {script.certificate, script.serial, script.role};
        credentials.proof = script.proof;
        client = std::make_unique<DoipClient>(gateway.options(), log.sink());
        runSync(client->connect(), 5s);
    }

    MercedesBmsAuthenticator authenticator() {
        return MercedesBmsAuthenticator(
            credentials, [this](const std::string& text) { progress.push_back(text); },
            [this](DoipClient&, std::string vin, QByteArray f100, int ecu) -> QCoro::Task<> {
                credentials.calls.push_back("confirmVehicleTls " + vin + " " + spacedHex(f100) + " " +
                                            std::to_string(ecu));
                return noop();
            });
    }
    static QCoro::Task<> noop() { co_return; }
    std::string failureOf(std::optional<QByteArray> expectedF100 = {}, int target = 0x1061,
                          std::optional<std::string> vin = {}) {
        auto auth = authenticator();
        return runSyncError(
            auth.authenticate(*client, std::move(expectedF100), script.family, vin.value_or(script.vin), target), 5s);
    }
    int requestsSeen() const { return gateway.receivedOfType(0x8001); }

    DoipGatewaySimulator gateway;
    BatteryControllerScript script;
    FakeCredentials credentials;
    CapturingLog log;
    std::unique_ptr<DoipClient> client;
    std::vector<std::string> progress;
};

const std::vector<std::string> kAllSteps{
    "Checking BMS diagnostic identity",
    "Reading BMS certificate authority identification",
    "Selecting an existing diagnostic credential",
    "Submitting diagnostic certificate to BMS",
    "Requesting proof for the fresh BMS challenge",
    "Verifying diagnostic identity with BMS",
    "Starting authenticated diagnostic session",
    "Diagnostic authentication completed",
};

TEST(MercedesBmsAuthentication, happyPathsForBothFamilies) {
    for (const std::string family : {"BMS50", "BMS40"}) {
        SCOPED_TRACE(family);
        AuthenticatorBench bench(family);
        auto auth = bench.authenticator();
        const auto result = runSync(
            auth.authenticate(*bench.client, bench.script.f100, family, bench.script.vin, 0x1061), 5s);

        EXPECT_EQ(bench.progress, kAllSteps);
        const bool modern = family == "BMS50";
        EXPECT_EQ(result.profile.family, family);
        EXPECT_EQ(result.role, bench.script.role);
        EXPECT_EQ(result.roleConfirmed, modern);
        EXPECT_EQ(result.serialConfirmed, !modern);
        EXPECT_EQ(result.toJson().dump(),
                  modern ? R"({"family":"BMS50","variant":"A013","protocol":"uds29","proofAccepted":true,"role":33,)"
                           R"("roleConfirmed":true,"serialConfirmed":false})"
                         : R"({"family":"BMS40","variant":"9002","protocol":"legacy0260","proofAccepted":true,)"
                           R"("role":33,"roleConfirmed":false,"serialConfirmed":true})");

        // The pin is confirmed before any credential is asked for, with the fresh F100 response.
        EXPECT_THAT(bench.credentials.calls,
                    ElementsAre("confirmVehicleTls W1K0000000A000001 " + spacedHex(bench.script.f100) + " 4193",
                                "certificate", "proof"));
        EXPECT_EQ(bench.credentials.seenBackendId, bench.script.backendId);
        EXPECT_EQ(bench.credentials.seenFamily, family);
        EXPECT_EQ(bench.credentials.seenChallenge, bench.script.challenge);
        EXPECT_EQ(bench.credentials.seenSerial, bench.script.serial);

        // The exact requests, in order: identity, F190, 0182, certificate, proof, session, read-back.
        std::vector<QByteArray> requests;
        for (const auto& frame : bench.gateway.received()) {
            if (frame.type == 0x8001) {
                requests.push_back(frame.payload.mid(4));
            }
        }
        EXPECT_THAT(requests,
                    ElementsAre(hex("22 F1 00"), hex("22 F1 90"), hex("22 01 82"), bench.script.certificateRequest(),
                                bench.script.proofRequest(), hex("10 03"), modern ? hex("22 01 8C") : hex("22 01 84")));

        // Nothing of the credential or the challenge reaches the log.
        for (const auto* secret : {&bench.script.certificate, &bench.script.proof, &bench.script.challenge}) {
            const std::string spaced = spacedHex(secret->first(8));
            const std::string plain = hexBytes(secret->first(8));
            for (const auto& line : bench.log.lines()) {
                EXPECT_THAT(line, Not(HasSubstr(spaced)));
                EXPECT_THAT(toUpperAscii(line), Not(HasSubstr(toUpperAscii(plain))));
            }
        }
    }
}

TEST(MercedesBmsAuthentication, checksBeforeTrafficAndIdentityFailures) {
    struct Case {
        const char* name;
        std::function<void(BatteryControllerScript&)> adjust;
        std::optional<QByteArray> expectedF100;
        int target;
        std::optional<std::string> vin;
        std::string error;
        bool trafficAllowed;
    };
    const std::vector<Case> cases{
        {"other target", {}, {}, 0x1062, {}, "MercedesAuthenticationException(invalidTargetOrVin)", false},
        {"lower-case VIN",
         {},
         {},
         0x1061,
         "w1k0000000a000001",
         "MercedesAuthenticationException(invalidTargetOrVin)",
         false},
        {"VIN with blank",
         {},
         {},
         0x1061,
         " W1K0000000A000001",
         "MercedesAuthenticationException(invalidTargetOrVin)",
         false},
        {"excluded variant",
         [](auto& s) { s.f100 = hex("62 F1 00 00 A0 12 07"); },
         {},
         0x1061,
         {},
         "MercedesAuthenticationException(unsupportedBmsIdentity)",
         true},
        {"other family",
         [](auto& s) { s.f100 = hex("62 F1 00 00 90 02 00"); },
         {},
         0x1061,
         {},
         "MercedesAuthenticationException(unsupportedBmsIdentity)",
         true},
        {"F100 differs from the expected one",
         {},
         hex("62 F1 00 00 A0 13 08"),
         0x1061,
         {},
         "MercedesAuthenticationException(unsupportedBmsIdentity)",
         true},
        {"F190 of another vehicle",
         {},
         {},
         0x1061,
         "W1K0000000A000002",
         "MercedesAuthenticationException(vehicleIdentityMismatch)",
         true},
        {"short backend identifier",
         [](auto& s) { s.backendId = QByteArray(19, '\x01'); },
         {},
         0x1061,
         {},
         "MercedesAuthenticationException(unsupportedBackendIdentifier)",
         true},
        {"role 0",
         [](auto& s) { s.role = 0; },
         {},
         0x1061,
         {},
         "MercedesAuthenticationException(unsuitableDiagnosticCredential)",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuthenticatorBench bench("BMS50", c.adjust);
        const int before = bench.requestsSeen();
        EXPECT_EQ(bench.failureOf(c.expectedF100, c.target, c.vin), c.error);
        if (!c.trafficAllowed) {
            EXPECT_EQ(bench.requestsSeen(), before);
        }
        EXPECT_THAT(bench.credentials.calls, Not(testing::Contains("proof")));
    }
}

TEST(MercedesBmsAuthentication, controllerRefusalsAndReadBackMismatches) {
    struct Case {
        const char* name;
        const char* family;
        std::function<void(AuthenticatorBench&)> adjust;
        std::string error;
    };
    const std::vector<Case> cases{
        {"negative answer to the certificate", "BMS50",
         [](AuthenticatorBench& b) { b.gateway.respond(0x1061, b.script.certificateRequest(), hex("7F 29 35")); },
         "MercedesAuthenticationException(ecuRejectedAuthenticationStep, NRC 35)"},
        {"certificate rejected", "BMS50",
         [](AuthenticatorBench& b) {
             b.gateway.respond(0x1061, b.script.certificateRequest(), hex("69 01 13 00 00 00 00"));
         },
         "MercedesAuthenticationException(certificateRejected, return 13)"},
        {"proof rejected by routine status", "BMS40",
         [](AuthenticatorBench& b) { b.gateway.respond(0x1061, b.script.proofRequest(), hex("71 01 02 60 00 02")); },
         "MercedesAuthenticationException(proofRejected, return 2)"},
        {"session refused", "BMS40",
         [](AuthenticatorBench& b) { b.gateway.respond(0x1061, hex("10 03"), hex("7F 10 22")); },
         "MercedesAuthenticationException(ecuRejectedAuthenticationStep, NRC 22)"},
        {"another role read back", "BMS50",
         [](AuthenticatorBench& b) { b.gateway.respond(0x1061, hex("22 01 8C"), hex("62 01 8C 22")); },
         "MercedesAuthenticationException(authenticatedRoleMismatch)"},
        {"role read back with an extra byte", "BMS50",
         [](AuthenticatorBench& b) { b.gateway.respond(0x1061, hex("22 01 8C"), hex("62 01 8C 21 00")); },
         "MercedesAuthenticationException(authenticatedRoleMismatch)"},
        {"15 bytes of certificate info", "BMS40",
         [](AuthenticatorBench& b) {
             b.gateway.respond(0x1061, hex("22 01 84"), hex("62 01 84") + QByteArray(15, '\x01'));
         },
         "MercedesAuthenticationException(authenticatedCertificateMismatch)"},
        {"32 bytes of certificate info", "BMS40",
         [](AuthenticatorBench& b) {
             b.gateway.respond(0x1061, hex("22 01 84"), hex("62 01 84") + QByteArray(29, '\x01') + hex("0A BC DE"));
         },
         "MercedesAuthenticationException(authenticatedCertificateMismatch)"},
        {"serial with a trailing zero", "BMS40",
         [](AuthenticatorBench& b) {
             b.gateway.respond(0x1061, hex("22 01 84"), hex("62 01 84") + QByteArray(15, '\x01') + hex("0A BC DE 00"));
         },
         "MercedesAuthenticationException(authenticatedCertificateMismatch)"},
        {"serial with leading zeros matches", "BMS40",
         [](AuthenticatorBench& b) {
             b.gateway.respond(0x1061, hex("22 01 84"),
                               hex("62 01 84") + QByteArray(15, '\x01') + hex("00 00 0A BC DE"));
         },
         "<no error>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuthenticatorBench bench(c.family);
        c.adjust(bench);
        EXPECT_EQ(bench.failureOf(), c.error);
    }
}

TEST(MercedesBmsAuthentication, oversizedCertificateIsRefusedBeforeAnythingIsSent) {
    AuthenticatorBench bench("BMS50");
    bench.credentials.credential.certificate = QByteArray(65536, '\x30');
    const int before = bench.requestsSeen();
    EXPECT_EQ(bench.failureOf(), "MercedesAuthenticationException(invalidCredentialPayload)");
    // Only the identity reads went out; no certificate request.
    EXPECT_EQ(bench.requestsSeen(), before + 3);
    EXPECT_THAT(bench.credentials.calls, Not(testing::Contains("proof")));

    for (const auto protocol : {Protocol::uds29, Protocol::legacy0260}) {
        EXPECT_EQ(thrownText([&] { MercedesBmsAuthenticator::certificateRequest(protocol, QByteArray()); }),
                  "MercedesAuthenticationException(invalidCredentialPayload)");
        EXPECT_EQ(thrownText([&] { MercedesBmsAuthenticator::proofRequest(protocol, QByteArray(65536, '\x01')); }),
                  "MercedesAuthenticationException(invalidCredentialPayload)");
        EXPECT_EQ(MercedesBmsAuthenticator::certificateRequest(protocol, QByteArray(65535, '\x01')).size(),
                  protocol == Protocol::uds29 ? 65535 + 7 : 65535 + 10);
    }
}

TEST(MercedesBmsAuthentication, requestLayouts) {
    EXPECT_EQ(MercedesBmsAuthenticator::certificateRequest(Protocol::uds29, hex("AA BB CC")),
              hex("29 01 00 00 03 AA BB CC 00 00"));
    EXPECT_EQ(MercedesBmsAuthenticator::certificateRequest(Protocol::legacy0260, hex("AA BB CC")),
              hex("31 01 02 60 00 00 00 00 00 03 AA BB CC"));
    EXPECT_EQ(MercedesBmsAuthenticator::proofRequest(Protocol::uds29, QByteArray(0x0102, '\x05')),
              hex("29 03 01 02") + QByteArray(0x0102, '\x05') + hex("00 00"));
    EXPECT_EQ(MercedesBmsAuthenticator::proofRequest(Protocol::legacy0260, hex("DD")),
              hex("31 01 02 60 00 01 00 00 00 01 DD"));
}

TEST(MercedesBmsAuthentication, parseChallengeTable) {
    struct Case {
        Protocol protocol;
        const char* answer;
        const char* challengeOrError;
    };
    const Case cases[] = {
        {Protocol::uds29, "69 01 11 00 02 AA BB 00 00", "AA BB"},
        {Protocol::uds29, "69 01 11 00 02 AA BB 00 01 EE", "AA BB"},
        {Protocol::uds29, "69 01 11 00 02 AA BB 00 00 00", "MercedesAuthenticationException(malformedChallenge)"},
        {Protocol::uds29, "69 01 11 00 02 AA BB 00 02 EE", "MercedesAuthenticationException(malformedChallenge)"},
        {Protocol::uds29, "69 01 11 00 00 00 00", "MercedesAuthenticationException(malformedChallenge)"},
        // the challenge length points past the end: checked before the key length is read
        {Protocol::uds29, "69 01 11 00 05 AA BB", "MercedesAuthenticationException(malformedChallenge)"},
        {Protocol::uds29, "69 01 11 00 02 AA BB 00", "MercedesAuthenticationException(malformedChallenge)"},
        {Protocol::uds29, "69 01 11 FF FF", "MercedesAuthenticationException(malformedChallenge)"},
        {Protocol::uds29, "69 01 13 00 02 AA BB 00 00",
         "MercedesAuthenticationException(certificateRejected, return 13)"},
        {Protocol::uds29, "69 01 11 00", "MercedesAuthenticationException(malformedCertificateResponse)"},
        {Protocol::uds29, "69 03 11 00 02 AA BB 00 00",
         "MercedesAuthenticationException(malformedCertificateResponse)"},
        {Protocol::uds29, "", "MercedesAuthenticationException(malformedCertificateResponse)"},
        {Protocol::legacy0260, "71 01 02 60 FF 00 00 01 7E", "7E"},
        {Protocol::legacy0260, "71 01 02 60 00 05 00 01 7E",
         "MercedesAuthenticationException(certificateRejected, return 5)"},
        {Protocol::legacy0260, "71 01 02 60 00 00 00 00", "MercedesAuthenticationException(malformedChallenge)"},
        {Protocol::legacy0260, "71 01 02 60 00 00 00 02 7E", "MercedesAuthenticationException(malformedChallenge)"},
        {Protocol::legacy0260, "71 01 02 60 00 00 00 01 7E 7F", "MercedesAuthenticationException(malformedChallenge)"},
        {Protocol::legacy0260, "71 01 02 60 00 00 00", "MercedesAuthenticationException(malformedCertificateResponse)"},
        {Protocol::legacy0260, "71 01 02 61 00 00 00 01 7E",
         "MercedesAuthenticationException(malformedCertificateResponse)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toString(c.protocol)) + ": " + c.answer);
        std::string outcome;
        try {
            outcome = spacedHex(MercedesBmsAuthenticator::parseChallenge(c.protocol, hex(c.answer)));
        } catch (const MercedesAuthenticationException& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.challengeOrError);
    }
}

TEST(MercedesBmsAuthentication, verifyProofResponseTable) {
    struct Case {
        Protocol protocol;
        const char* answer;
        const char* error;
    };
    const Case cases[] = {
        {Protocol::uds29, "69 03 12", "<no error>"},
        {Protocol::uds29, "69 03 12 00 00", "<no error>"},
        {Protocol::uds29, "69 03 10", "MercedesAuthenticationException(proofRejected, return 10)"},
        {Protocol::uds29, "69 03", "MercedesAuthenticationException(malformedProofResponse)"},
        {Protocol::uds29, "69 01 12", "MercedesAuthenticationException(malformedProofResponse)"},
        {Protocol::legacy0260, "71 01 02 60 00 01", "<no error>"},
        {Protocol::legacy0260, "71 01 02 60 00 03", "<no error>"},
        {Protocol::legacy0260, "71 01 02 60 00 02", "MercedesAuthenticationException(proofRejected, return 2)"},
        {Protocol::legacy0260, "71 01 02 60 00 00", "MercedesAuthenticationException(proofRejected, return 0)"},
        {Protocol::legacy0260, "71 01 02 60 00", "MercedesAuthenticationException(malformedProofResponse)"},
        {Protocol::legacy0260, "71 01 02 00 00 01", "MercedesAuthenticationException(malformedProofResponse)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toString(c.protocol)) + ": " + c.answer);
        EXPECT_EQ(thrownText([&] { MercedesBmsAuthenticator::verifyProofResponse(c.protocol, hex(c.answer)); }),
                  c.error);
    }
}

TEST(MercedesBmsAuthentication, sameUnsignedIgnoresOnlyLeadingZeros) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"00 00 12 34", "12 34", true}, {"12 34", "12 34 00", false}, {"00", "00 00", true},
        {"12 34", "12 35", false},      {"00 12", "12", true},        {"01 00", "00 01", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(MercedesBmsAuthenticator::sameUnsigned(hex(c.a), hex(c.b)), c.same);
    }
}

} // namespace
} // namespace kelvara
