#include "core/error.h"
#include "core/hex.h"
#include "sim/battery_controller_script.h"
#include "sim/doip_gateway_simulator.h"
#include "sim/sim_tls_identity.h"
#include "kit/run_sync.h"
#include "kit/thrown_text.h"

#include <QSslCertificate>
#include <QSslSocket>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara {
namespace {

using sim::BatteryControllerScript;
using ::testing::HasSubstr;

Json validMember() {
    return Json{{"family", "BMS40"},
                {"vin", "W1K0000000A000002"},
                {"certificate", "Q0VSVA=="},
                {"serial", "0A BC DE"},
                {"role", 3},
                {"proof", "UFJPT0Y="},
                {"challenge", "C0 C1"},
                {"protectedReplies", Json::array({Json{{"did", "0304"}, {"data", "2A"}}})},
                {"protectedNrc", "33"}};
}

TEST(BatteryControllerScenario, readsEveryMember) {
    const auto script = BatteryControllerScript::fromJson(validMember());
    EXPECT_EQ(script.family, "BMS40");
    EXPECT_EQ(script.vin, "W1K0000000A000002");
    EXPECT_EQ(script.certificate, QByteArray("CERT"));
    EXPECT_EQ(script.serial, *parseHexBytes("0ABCDE"));
    EXPECT_EQ(script.role, 3);
    EXPECT_EQ(script.proof, QByteArray("PROOF"));
    EXPECT_EQ(script.challenge, *parseHexBytes("C0C1"));
    ASSERT_EQ(script.protectedReplies.count(0x0304), 1u);
    EXPECT_EQ(script.protectedReplies.at(0x0304), *parseHexBytes("6203042A"));
    EXPECT_EQ(script.protectedNrc, 0x33);
    EXPECT_TRUE(script.f100.isEmpty()) << "left to the family's default";
}

TEST(BatteryControllerScenario, refusesAMalformedMemberByName) {
    struct Case {
        const char* member;
        Json value;        ///< null: the member is left out
        const char* named; ///< the member the error names
    };
    const Case cases[] = {
        {"family", "BMS60", "family"},
        {"family", nullptr, "family"},
        {"vin", "W1K0000000A00000", "vin"},
        {"vin", "W1K0000000A00000I", "vin"},
        {"certificate", "not base64!", "certificate"},
        {"certificate", "", "certificate"},
        {"certificate", nullptr, "certificate"},
        {"serial", "0G", "serial"},
        {"serial", "", "serial"},
        {"role", 256, "role"},
        {"role", "3", "role"},
        {"proof", "UFJPT0Y", "proof"},
        {"challenge", "C0C", "challenge"},
        {"protectedReplies", Json::array({Json{{"did", "0304"}, {"data", "ZZ"}}}), "data"},
        {"protectedReplies", Json::array({Json{{"data", "2A"}}}), "did"},
        {"protectedReplies", "0304", "protectedReplies"},
        {"protectedNrc", "100", "protectedNrc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " = " + c.value.dump());
        Json member = validMember();
        if (c.value.is_null()) {
            member.erase(c.member);
        } else {
            member[c.member] = c.value;
        }
        const std::string error = test::thrownText([&] { (void)BatteryControllerScript::fromJson(member); });
        EXPECT_THAT(error, ::testing::StartsWith("FormatException: "));
        // The core readers quote a member with ' and the scenario's own checks with ".
        EXPECT_THAT(error, ::testing::AnyOf(HasSubstr(std::string("\"") + c.named + "\""),
                                            HasSubstr(std::string("'") + c.named + "'")));
    }
    EXPECT_THAT(test::thrownText([] { (void)BatteryControllerScript::fromJson(Json::array()); }),
                HasSubstr("\"batteryController\""));
}

// The simulated vehicle serves TLS with a certificate it made at start.
TEST(SimTlsIdentity, aGatewayServesTlsWithTheCertificateMadeAtStart) {
    const auto identity = sim::makeSimTlsIdentity("Simulated vehicle");
    sim::DoipGatewaySimulator gateway(identity);
    ASSERT_TRUE(gateway.listen(QHostAddress::LocalHost, 0));
    QSslSocket socket;
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.connectToHostEncrypted("127.0.0.1", gateway.port());
    test::waitUntil([&] { return socket.isEncrypted() || socket.state() == QAbstractSocket::UnconnectedState; });
    ASSERT_TRUE(socket.isEncrypted()) << socket.errorString().toStdString();
    EXPECT_EQ(socket.peerCertificate().subjectInfo(QSslCertificate::CommonName), QStringList{"Simulated vehicle"});
}

} // namespace
} // namespace kelvara
