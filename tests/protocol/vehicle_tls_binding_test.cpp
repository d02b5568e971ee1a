/*
 * Exercises VehicleTlsBinding, the per-connection object VehicleTlsPolicy hands out, against a pin
 * store in a temporary folder with a manually moved clock. A binding is used in order:
 * acceptUntrusted and verifyPeer during the handshake, then confirm with the VIN, gateway and F100
 * answer, which writes a first-use pin. The tests check that each refusal leaves the pin file byte
 * for byte as it was.
 */
#include "core/error.h"
#include "kit/file_lines.h"
#include "protocol/tls/vehicle_tls_binding.h"
#include "platform/crypto.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"
#include "kit/test_certificates.h"
#include "kit/thrown_text.h"
#include "protocol/vehicle_tls_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using test::fileText;
using test::kPinnedVin;
using test::kTesterLinkIp;
using test::kVehicleLinkIp;
using test::ManualClock;
using test::runSync;
using test::runSyncError;
using test::TempDir;
using test::thrownText;
using ::testing::HasSubstr;

// Returned by bind when the VIN or either link address fails its check.
constexpr const char* kEnrolment =
    "HandshakeException: Vehicle certificate enrolment requires a confirmed VIN and the direct wired vehicle link.";
// verifyPeer throws this for a certificate other than the pinned or first-accepted one, or for one
// outside its validity window.
constexpr const char* kRefused =
    "HandshakeException: Vehicle TLS certificate changed or is outside its validity period.";
// confirm reports this when the peer was never verified or the identity answers do not match.
constexpr const char* kUnconfirmed =
    "HandshakeException: Vehicle VIN/gateway/ECU identity did not confirm the TLS certificate.";

// Eight bytes: 62 F1 00 and five more. confirmRefusesAnIdentityThatDoesNotMatch shows that six
// bytes are refused.
const QByteArray kF100 = QByteArray::fromHex("62F1000102030405");

enum class Window {
    valid,
    expired,
    notYetValid
};

struct VehicleTlsBindingTest : test::VehicleTlsFixture {
    QByteArray otherDer = test::makeSelfSignedCertificate("impostor").certificateDer;

    // Builds validity windows around clock.utcNow(). Valid spans 24 hours on each side, expired
    // ended one second ago, and not yet valid starts one second ahead. The valid case leaves the
    // switch and reaches the last return.
    TlsPeerCertificate certificate(const QByteArray& der, Window window = Window::valid) const {
        const UtcTime now = clock.utcNow();
        switch (window) {
        case Window::expired:
            return {der, now - 48h, now - 1s};
        case Window::notYetValid:
            return {der, now + 1s, now + 48h};
        case Window::valid:
            break;
        }
        return {der, now - 24h, now + 24h};
    }

    // Pin path for the fixture's VIN at 0x1059, read directly to see whether anything was written
    // and what.
    std::filesystem::path pinFile() const { return store.pinFile(kPinnedVin, 0x1059); }
};

// The pin on disk and the certificate presented decide the connection, as one table.
TEST_F(VehicleTlsBindingTest, pinStateTable) {
    enum class Disk {
        none,
        same,
        other,
        damaged
    };
    enum class Outcome {
        acceptedThenSaved,
        acceptedUnchanged,
        refusedAtHandshake,
        bindFails
    };
    struct Case {
        const char* name;
        Disk disk;
        Window window;
        Outcome outcome;
    };
    // Only a pin for the same certificate in a valid window is accepted unchanged. No pin with a
    // valid window is accepted and saved at confirm. Every other row is refused.
    const Case cases[] = {
        {"first use, valid now", Disk::none, Window::valid, Outcome::acceptedThenSaved},
        {"first use, expired", Disk::none, Window::expired, Outcome::refusedAtHandshake},
        {"first use, not yet valid", Disk::none, Window::notYetValid, Outcome::refusedAtHandshake},
        {"saved, same certificate", Disk::same, Window::valid, Outcome::acceptedUnchanged},
        {"saved, same certificate but expired", Disk::same, Window::expired, Outcome::refusedAtHandshake},
        {"saved, other certificate", Disk::other, Window::valid, Outcome::refusedAtHandshake},
        {"saved, other certificate, expired", Disk::other, Window::expired, Outcome::refusedAtHandshake},
        {"saved file damaged", Disk::damaged, Window::valid, Outcome::bindFails},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts without a pin folder, so rows do not see each other's saves.
        std::filesystem::remove_all(folder.path() / "vehicle_tls");
        if (c.disk == Disk::same || c.disk == Disk::other) {
            store.save(kPinnedVin, 0x1059, c.disk == Disk::same ? gatewayDer : otherDer);
        } else if (c.disk == Disk::damaged) {
            store.save(kPinnedVin, 0x1059, gatewayDer);
            // Overwrites the pin with a JSON object that never closes, which load cannot parse.
            std::ofstream(pinFile(), std::ios::trunc) << "{\"schemaVersion\":1,";
        }
        // Each refusal path below must leave this text unchanged.
        const std::string before = fileText(pinFile());

        // A damaged pin fails bind itself, before any handshake, and the file is not rewritten.
        if (c.outcome == Outcome::bindFails) {
            EXPECT_EQ(runSyncError(policy.bind(kVehicleLinkIp, kTesterLinkIp)),
                      "FormatException: Stored vehicle TLS identity is not valid JSON.");
            EXPECT_EQ(fileText(pinFile()), before);
            continue;
        }
        auto binding = policy.bindNow(kVehicleLinkIp, kTesterLinkIp);
        const auto presented = certificate(gatewayDer, c.window);
        // Both handshake hooks refuse and the binding stays unverified, so confirm fails too and
        // nothing is saved.
        if (c.outcome == Outcome::refusedAtHandshake) {
            EXPECT_FALSE(binding->acceptUntrusted(presented));
            EXPECT_EQ(thrownText([&] { binding->verifyPeer(presented); }), kRefused);
            EXPECT_FALSE(binding->tlsPeerVerified());
            EXPECT_EQ(runSyncError(binding->confirm(kPinnedVin, 0x1059, kF100)), kUnconfirmed);
            EXPECT_EQ(fileText(pinFile()), before);
            continue;
        }
        EXPECT_TRUE(binding->acceptUntrusted(presented));
        binding->verifyPeer(presented);
        EXPECT_TRUE(binding->tlsPeerVerified());
        // First use writes nothing before confirm, so only a pin that already existed is on disk
        // here.
        EXPECT_EQ(std::filesystem::exists(pinFile()), c.outcome == Outcome::acceptedUnchanged);
        // In the acceptedUnchanged row the text still equals before after an hour has passed, so
        // confirm does not rewrite a pin's enrolment time.
        clock.advance(1h);
        runSync(binding->confirm(kPinnedVin, 0x1059, kF100));
        EXPECT_TRUE(binding->identityConfirmed());
        const auto saved = store.load(kPinnedVin, 0x1059);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ((*saved)["sha256"], sha256Hex(gatewayDer));
        // The stored record has the same trustBasis in both accepted rows; only the binding's own
        // trustBasis below tells a saved pin from first use.
        EXPECT_EQ((*saved)["trustBasis"], "firstUseDirectWiredLinkThenVinAndEcuIdentity");
        if (c.outcome == Outcome::acceptedUnchanged) {
            EXPECT_EQ(fileText(pinFile()), before);
        }
        EXPECT_EQ(binding->toJson()["trustBasis"],
                  c.outcome == Outcome::acceptedUnchanged ? "savedVinGatewayPin" : "firstUseDirectWiredLink");
    }
}

TEST_F(VehicleTlsBindingTest, firstUseReportsItsStateAndSavesOnlyAfterConfirm) {
    auto binding = policy.bindNow(kVehicleLinkIp, kTesterLinkIp);
    // Before confirm, sha256 is null and the gateway is printed in decimal: 0x1059 is 4185.
    EXPECT_EQ(dumpCompact(binding->toJson()),
              std::string(R"({"vin":")") + kPinnedVin +
                  R"(","gateway":4185,"sha256":null,"trustBasis":"firstUseDirectWiredLink",)"
                  R"("tlsPeerVerified":false,"identityConfirmed":false,"manufacturerRootVerified":false})");
    binding->verifyPeer(certificate(gatewayDer));
    // verifyPeer alone saves nothing.
    EXPECT_FALSE(std::filesystem::exists(pinFile()));
    EXPECT_FALSE(binding->savedCertificateDer().has_value());

    // A lower-case VIN still confirms the binding pinned for kPinnedVin.
    runSync(binding->confirm("wvwzzz1jzxw000001", 0x1059, kF100));
    EXPECT_EQ(dumpCompact(binding->toJson()),
              std::string(R"({"vin":")") + kPinnedVin + R"(","gateway":4185,"sha256":")" + sha256Hex(gatewayDer) +
                  R"(","trustBasis":"firstUseDirectWiredLink",)"
                  R"("tlsPeerVerified":true,"identityConfirmed":true,"manufacturerRootVerified":false})");
    // The enrolment time written is the clock's time at confirm.
    EXPECT_EQ(fileText(pinFile()), VehicleTlsStore::pinFileContent(kPinnedVin, 0x1059, gatewayDer, clock.utcNow()));

    // The next connection carries the pin's text exactly as stored.
    auto next = policy.bindNow(kVehicleLinkIp, kTesterLinkIp);
    // The next binding exposes the pin's certificate as Base64 text.
    EXPECT_EQ(next->savedCertificateDer(), gatewayDer.toBase64().toStdString());
}

TEST_F(VehicleTlsBindingTest, oneConnectionKeepsTheCertificateItAcceptedFirst) {
    auto binding = policy.bindNow(kVehicleLinkIp, kTesterLinkIp);
    EXPECT_TRUE(binding->acceptUntrusted(certificate(gatewayDer)));
    // After accepting gatewayDer, the connection refuses any other certificate or none (nullopt),
    // even with no pin saved. It still accepts the first certificate.
    EXPECT_FALSE(binding->acceptUntrusted(certificate(otherDer)));
    EXPECT_EQ(thrownText([&] { binding->verifyPeer(certificate(otherDer)); }), kRefused);
    EXPECT_EQ(thrownText([&] { binding->verifyPeer(std::nullopt); }), kRefused);
    binding->verifyPeer(certificate(gatewayDer));
    EXPECT_EQ(binding->toJson()["sha256"], sha256Hex(gatewayDer));
}

TEST_F(VehicleTlsBindingTest, bindRequiresAValidVinAndTheDirectWiredLink) {
    struct Case {
        const char* vin;
        const char* vehicle;
        const char* source;
    };
    // Rows: tester not link-local, vehicle not link-local, no tester address, a three-octet
    // vehicle address, a VIN with the letter O (which VINs exclude), and an empty VIN.
    const Case cases[] = {
        {kPinnedVin, "169.254.10.2", "192.168.0.10"},
        {kPinnedVin, "192.168.0.2", "169.254.10.1"},
        {kPinnedVin, "169.254.10.2", ""},
        {kPinnedVin, "169.254.10", "169.254.10.1"},
        {"WVWZZZ1JZXW0000O1", kVehicleLinkIp, kTesterLinkIp},
        {"", kVehicleLinkIp, kTesterLinkIp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.vin) + " " + c.vehicle + " " + c.source);
        const VehicleTlsPolicy other(store, c.vin);
        EXPECT_EQ(runSyncError(other.bind(c.vehicle, c.source)), kEnrolment);
    }
    // bind refused every row before creating the pin folder.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "vehicle_tls"));
    EXPECT_TRUE(VehicleTlsPolicy::linkLocal("169.254.0.1"));
    EXPECT_FALSE(VehicleTlsPolicy::linkLocal("169.253.0.1"));
}

TEST_F(VehicleTlsBindingTest, confirmRefusesAnIdentityThatDoesNotMatch) {
    struct Case {
        const char* name;
        std::string vin;
        std::uint16_t gateway;
        QByteArray f100;
        bool verified;
    };
    // Rows: a six-byte F100, a negative answer, a positive answer for another DID, another VIN,
    // another gateway, and a handshake that never called verifyPeer.
    const Case cases[] = {
        {"F100 of six bytes", kPinnedVin, 0x1059, QByteArray::fromHex("62F100010203"), true},
        {"negative F100 answer", kPinnedVin, 0x1059, QByteArray::fromHex("7F22310000000000"), true},
        {"another DID", kPinnedVin, 0x1059, QByteArray::fromHex("62F1900102030405"), true},
        {"another VIN", "WVWZZZ1JZXW000002", 0x1059, kF100, true},
        {"another gateway", kPinnedVin, 0x1061, kF100, true},
        {"peer never verified", kPinnedVin, 0x1059, kF100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto binding = policy.bindNow(kVehicleLinkIp, kTesterLinkIp);
        if (c.verified) {
            binding->verifyPeer(certificate(gatewayDer));
        }
        EXPECT_EQ(runSyncError(binding->confirm(c.vin, c.gateway, c.f100)), kUnconfirmed);
        EXPECT_FALSE(binding->identityConfirmed());
        // No row saves a pin.
        EXPECT_FALSE(std::filesystem::exists(pinFile()));
    }
}

TEST_F(VehicleTlsBindingTest, aPinSavedElsewhereSinceBindIsNotReplaced) {
    auto binding = policy.bindNow(kVehicleLinkIp, kTesterLinkIp);
    binding->verifyPeer(certificate(gatewayDer));
    // Another instance of the program enrolled another certificate meanwhile.
    store.save(kPinnedVin, 0x1059, otherDer);
    const std::string theirs = fileText(pinFile());

    // confirm's save meets the foreign pin and fails with the store's replacement refusal rather
    // than kUnconfirmed. The other writer's file is left as it is.
    EXPECT_EQ(runSyncError(binding->confirm(kPinnedVin, 0x1059, kF100)),
              "HandshakeException: Vehicle gateway certificate changed; automatic replacement refused.");
    EXPECT_FALSE(binding->identityConfirmed());
    EXPECT_EQ(fileText(pinFile()), theirs);
}

} // namespace
} // namespace kelvara
