/*
 * Runs confirmation through a real DoipClient against the DoIP gateway simulator, which serves TLS
 * with a self-signed certificate. LoopbackPinPolicy builds each binding from the store without any
 * address check and keeps the latest one. The client connects, confirmVehicleTls checks the
 * identity, and a match saves the pin; a client without a pin policy confirms nothing.
 */
#include "protocol/doip/doip_client.h"
#include "protocol/tls/vehicle_tls_binding.h"
#include "platform/crypto.h"
#include "kit/hex_text.h"
#include "kit/capturing_log.h"
#include "sim/doip_gateway_simulator.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"
#include "kit/test_certificates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using sim::DoipGatewaySimulator;
using test::CapturingLog;
using test::runSync;
using test::runSyncError;
using test::TempDir;
using ::testing::HasSubstr;

constexpr const char* kConfirmedVin = "WVWZZZ1JZXW000001";

using test::hex;

// Positive F190 answer: 62 F1 90 followed by the VIN's ASCII bytes.
QByteArray vinAnswer(const std::string& vin) {
    return hex("62 F1 90") + QByteArray::fromStdString(vin);
}

/// Binds the real pin state on loopback, where the policy itself would refuse: the direct TLS
/// path and the identity confirmation are the same on every address.
class LoopbackPinPolicy final : public DoipTlsPolicy {
public:
    explicit LoopbackPinPolicy(VehicleTlsPolicy policy) : m_policy(std::move(policy)) {}

    // Builds the binding from the policy and the pin the store holds for its VIN and gateway,
    // ignoring both addresses.
    QCoro::Task<std::shared_ptr<DoipTlsBinding>> bind(std::string, std::string) const override {
        auto binding = std::make_shared<VehicleTlsBinding>(
            m_policy, m_policy.store().load(m_policy.vin(), m_policy.gatewayAddress()));
        lastBinding = binding;
        co_return binding;
    }

    // Mutable because bind is const. Each connect replaces it, so tests inspect the latest
    // connection's binding.
    mutable std::shared_ptr<VehicleTlsBinding> lastBinding;

private:
    VehicleTlsPolicy m_policy;
};

struct VehicleTlsConfirmationTest : ::testing::Test {
    TempDir folder;
    VehicleTlsStore store{folder.path() / "vehicle_tls"};
    test::TestCertificate certificate = test::makeSelfSignedCertificate("gateway");
    DoipGatewaySimulator gateway{sim::SimTlsIdentity{certificate.certificatePem, certificate.privateKeyPem}};
    std::shared_ptr<LoopbackPinPolicy> policy = std::make_shared<LoopbackPinPolicy>(
        VehicleTlsPolicy(store, kConfirmedVin, 0x1059));
    CapturingLog log;
    const QByteArray f100 = hex("62 F1 00 01 02 03 04");

    // By default, gateway 0x1059 and ECU 0x1061 both answer F190 with the confirmed VIN.
    VehicleTlsConfirmationTest() {
        gateway.respond(0x1059, hex("22 F1 90"), vinAnswer(kConfirmedVin));
        gateway.respond(0x1061, hex("22 F1 90"), vinAnswer(kConfirmedVin));
    }

    std::filesystem::path pinFile() const { return store.pinFile(kConfirmedVin, 0x1059); }
    // Counts 0x8001 frames whose payload targets 0x1059 with the F190 read. received() keeps every
    // frame, so callers compare counts taken before and after.
    int gatewayVinReads() const {
        int reads = 0;
        for (const auto& frame : gateway.received()) {
            reads += frame.type == 0x8001 && frame.payload == hex("0E 80 10 59 22 F1 90") ? 1 : 0;
        }
        return reads;
    }
};

TEST_F(VehicleTlsConfirmationTest, confirmsOverThePinnedConnectionAndSavesThePin) {
    struct Case {
        const char* name;
        int ecu;
        int gatewayReads;
    };
    // When the gateway answered F100, confirm needs no gateway VIN read. When 0x1061 answered,
    // confirm reads the gateway's VIN once to compare.
    const Case cases[] = {{"the gateway answered F100", 0x1059, 0}, {"another ECU answered F100", 0x1061, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases start without a pin, so both enrol.
        std::filesystem::remove_all(folder.path() / "vehicle_tls");
        const int readsBefore = gatewayVinReads();
        DoipClient client(gateway.options().withVehicleTls(policy), log.sink());
        runSync(client.connect());
        // The lower-case VIN still matches.
        runSync(client.confirmVehicleTls("wvwzzz1jzxw000001", f100, c.ecu));
        EXPECT_EQ(gatewayVinReads() - readsBefore, c.gatewayReads);
        EXPECT_TRUE(policy->lastBinding->identityConfirmed());
        const auto saved = store.load(kConfirmedVin, 0x1059);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ((*saved)["sha256"], sha256Hex(certificate.certificateDer));
        // The confirmation log line carries the binding's full JSON state.
        EXPECT_TRUE(log.contains("Vehicle TLS identity confirmed: " + dumpCompact(policy->lastBinding->toJson())))
            << log.joined();
    }
}

TEST_F(VehicleTlsConfirmationTest, refusesWhatDoesNotProveTheVehicle) {
    struct Case {
        const char* name;
        std::function<void(DoipGatewaySimulator&)> setUp;
        int ecu;
        QByteArray f100;
        std::string error;
    };
    const QByteArray goodF100 = f100;
    // Each row breaks one part of the proof: another routing gateway, a different or negative
    // gateway F190, or a six-byte F100.
    const Case cases[] = {
        {"routing gateway is not the pinned one", [](auto& g) { g.setGatewayAddress(0x1001); }, 0x1001, goodF100,
         "DoipException: Vehicle TLS routing gateway mismatch."},
        {"gateway VIN differs", [](auto& g) { g.respond(0x1059, hex("22 F1 90"), vinAnswer("WVWZZZ1JZXW000002")); },
         0x1061, goodF100, "DoipException: Gateway VIN does not match the ECU VIN; certificate not enrolled."},
        {"gateway answers F190 negatively", [](auto& g) { g.respond(0x1059, hex("22 F1 90"), hex("7F 22 31")); },
         0x1061, goodF100, "DoipException: Gateway VIN does not match the ECU VIN; certificate not enrolled."},
        {"F100 too short", [](auto&) {}, 0x1059, hex("62 F1 00 01 02 03"),
         "HandshakeException: Vehicle VIN/gateway/ECU identity did not confirm the TLS certificate."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh simulator per row keeps setUp changes from reaching later rows. Rows that
        // re-register 0x1059's F190 rely on the later answer being used.
        DoipGatewaySimulator local{sim::SimTlsIdentity{certificate.certificatePem, certificate.privateKeyPem}};
        local.respond(0x1059, hex("22 F1 90"), vinAnswer(kConfirmedVin));
        c.setUp(local);
        DoipClient client(local.options().withVehicleTls(policy), log.sink());
        runSync(client.connect());
        EXPECT_EQ(runSyncError(client.confirmVehicleTls(kConfirmedVin, c.f100, c.ecu)), c.error);
        // No row confirms the binding or leaves a pin.
        EXPECT_FALSE(policy->lastBinding->identityConfirmed());
        EXPECT_FALSE(std::filesystem::exists(pinFile()));
    }
}

TEST_F(VehicleTlsConfirmationTest, withoutAPinPolicyThereIsNothingToConfirm) {
    // Without a pin policy, confirmVehicleTls succeeds without sending any 0x8001 frame, even
    // though the gateway would report another VIN, and no pin folder appears.
    DoipGatewaySimulator plain;
    plain.respond(0x1059, hex("22 F1 90"), vinAnswer("WVWZZZ1JZXW000002"));
    DoipClient client(plain.options(), log.sink());
    runSync(client.connect());
    runSync(client.confirmVehicleTls(kConfirmedVin, f100, 0x1061));
    EXPECT_EQ(plain.receivedOfType(0x8001), 0);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "vehicle_tls"));
}

} // namespace
} // namespace kelvara
