/*
 * Runs the pin lifecycle over real sockets in a private network namespace that holds both
 * link-local addresses, once through the built TLS worker program and once over direct TLS. Each
 * pass, with its own pin folder, connects three times. First use enrols after confirmVehicleTls,
 * the next connection holds the saved pin, and a gateway with another certificate fails during TLS
 * startup. The test skips when the worker is missing or no namespace can be made.
 */
#include "protocol/doip/doip_client.h"
#include "protocol/tls/vehicle_tls_binding.h"
#include "protocol/tls/vehicle_tls_channel.h"
#include "platform/crypto.h"
#include "kit/hex_text.h"
#include "kit/capturing_log.h"
#include "kit/file_lines.h"
#include "sim/doip_gateway_simulator.h"
#include "protocol/fake_vehicle_tls.h"
#include "protocol/vehicle_tls_fixture.h"
#include "kit/network_namespace.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"
#include "kit/test_certificates.h"

#include <QHostAddress>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using sim::DoipGatewaySimulator;
using test::CapturingLog;
using test::fileText;
using test::hex;
using test::kPinnedVin;
using test::kTesterLinkIp;
using test::kVehicleLinkIp;
using test::runSync;
using test::runSyncError;
using test::TempDir;
using ::testing::AllOf;
using ::testing::HasSubstr;

/// A TLS gateway on the vehicle's link-local address, with a battery controller at 0x1061.
struct LinkLocalGateway {
    // Listens on the vehicle's link-local address at any free port. The gateway and 0x1061 answer
    // F190 with kPinnedVin, and 0x1061 alone answers F100.
    explicit LinkLocalGateway(test::TestCertificate certificate)
        : simulator(sim::SimTlsIdentity{certificate.certificatePem, certificate.privateKeyPem}) {
        listening = simulator.listen(QHostAddress(QString(kVehicleLinkIp)), 0);
        const QByteArray vin = hex("62 F1 90") + QByteArray(kPinnedVin);
        simulator.respond(0x1059, hex("22 F1 90"), vin);
        simulator.respond(0x1061, hex("22 F1 90"), vin);
        simulator.respond(0x1061, hex("22 F1 00"), hex("62 F1 00 0A 0B 0C 0D 0E"));
    }
    DoipGatewaySimulator simulator;
    // Result of listen(), asserted before each connection.
    bool listening = false;
};

// The whole pinned road on the direct wired link: first use enrols the certificate after the
// vehicle proved its identity, the next connection holds that pin, and another certificate is
// refused, through the real worker program and on the direct TLS path alike.
TEST(VehicleTlsEndToEnd, enrolsOnceThenHoldsThePinOnTheDirectWiredLink) {
    const auto worker = test::builtWorkerPath();
    if (!std::filesystem::exists(worker)) {
        GTEST_SKIP() << "the TLS worker program has not been built at " << worker;
    }
    test::NetworkNamespace space({std::string(kTesterLinkIp) + "/16", std::string(kVehicleLinkIp) + "/16"});
    if (!space.available()) {
        GTEST_SKIP() << "needs a network namespace of its own: " << space.unavailableReason();
    }
    // Stays inside the namespace for the rest of the test.
    test::NetworkNamespace::Scope inside(space);

    const auto certificate = test::makeSelfSignedCertificate("gateway");
    // Same name as certificate but a separate certificate, so only the pin's certificate
    // comparison tells them apart.
    const auto impostor = test::makeSelfSignedCertificate("gateway");
    for (const bool throughWorker : {true, false}) {
        SCOPED_TRACE(throughWorker ? "worker" : "direct TLS");
        // A new folder per pass, so the direct TLS pass also starts at first use.
        TempDir folder;
        const VehicleTlsStore store(folder.path() / "vehicle_tls");
        const auto policy = std::make_shared<VehicleTlsPolicy>(store, kPinnedVin, 0x1059);
        const auto pinFile = store.pinFile(kPinnedVin, 0x1059);
        // Per-connection options: the link-local addresses, TLS on, the worker allowed only in the
        // worker pass, 10 s protocol timeouts under the 30 s waits, and the pin policy.
        auto optionsFor = [&](const DoipGatewaySimulator& gateway) {
            auto options = gateway.options();
            options.vehicleIp = kVehicleLinkIp;
            options.sourceIp = kTesterLinkIp;
            options.useTls = true;
            options.allowWorkerTls = throughWorker;
            options.connectTimeout = DoipSeconds(10.0);
            options.responseTimeout = DoipSeconds(10.0);
            options.tlsChannelFactory = VehicleTlsChannel::factory({worker});
            return options.withVehicleTls(policy);
        };
        // The handshake log line differs between the worker and direct paths.
        const std::string established = throughWorker
                                            ? "TLS established via bundled OpenSSL; protocol=TLSv1.2"
                                            : "TLS established; trust=vehicle VIN/gateway certificate policy.";

        {
            SCOPED_TRACE("first use");
            LinkLocalGateway gateway(certificate);
            ASSERT_TRUE(gateway.listening);
            CapturingLog log;
            DoipClient client(optionsFor(gateway.simulator), log.sink());
            runSync(client.connect(), 30s);
            EXPECT_TRUE(log.contains(established)) << log.joined();
            // Connect alone accepts the certificate but saves nothing.
            EXPECT_FALSE(std::filesystem::exists(pinFile));
            // The F100 answer comes from 0x1061, so confirm also compares the gateway's VIN.
            const auto f100 = runSync(client.readDid(0x1061, 0xF100), 30s);
            runSync(client.confirmVehicleTls(kPinnedVin, f100.fullResponse, 0x1061), 30s);
            const auto saved = store.load(kPinnedVin, 0x1059);
            ASSERT_TRUE(saved.has_value());
            EXPECT_EQ((*saved)["sha256"], sha256Hex(certificate.certificateDer));
            EXPECT_TRUE(log.contains(R"("trustBasis":"firstUseDirectWiredLink","tlsPeerVerified":true,)"
                                     R"("identityConfirmed":true)"))
                << log.joined();
        }
        // Later connections must leave this enrolled text unchanged.
        const std::string enrolled = fileText(pinFile);
        {
            SCOPED_TRACE("pinned");
            LinkLocalGateway gateway(certificate);
            ASSERT_TRUE(gateway.listening);
            DoipClient client(optionsFor(gateway.simulator), {});
            runSync(client.connect(), 30s);
            const auto f100 = runSync(client.readDid(0x1061, 0xF100), 30s);
            runSync(client.confirmVehicleTls(kPinnedVin, f100.fullResponse, 0x1061), 30s);
            // The second connection trusts the saved pin rather than first use.
            EXPECT_EQ(client.vehicleTlsBinding()->toJson()["trustBasis"], "savedVinGatewayPin");
            EXPECT_EQ(fileText(pinFile), enrolled);
        }
        {
            SCOPED_TRACE("another certificate");
            LinkLocalGateway gateway(impostor);
            ASSERT_TRUE(gateway.listening);
            DoipClient client(optionsFor(gateway.simulator), {});
            // connect itself fails. The worker's error must carry the pin refusal, while the
            // direct path need only fail as a handshake.
            const std::string error = runSyncError(client.connect(), 30s);
            if (throughWorker) {
                EXPECT_THAT(error, AllOf(HasSubstr("HandshakeException: Vehicle TLS: "),
                                         HasSubstr("Vehicle gateway certificate changed; replacement refused.")));
            } else {
                EXPECT_THAT(error, HasSubstr("HandshakeException: "));
            }
            // The client stops in the TLS phase, never becomes active, and the pin is untouched.
            EXPECT_EQ(client.startupPhase(), DoipStartupPhase::tls);
            EXPECT_FALSE(client.isActive());
            EXPECT_EQ(fileText(pinFile), enrolled);
        }
    }
}

} // namespace
} // namespace kelvara
