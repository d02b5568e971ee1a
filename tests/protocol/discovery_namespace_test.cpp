// Discovery and a DoIP connection across a veth pair into a network namespace that the test
// makes itself; nothing leaves this machine. Needs root; skips otherwise.
#include "protocol/doip/doip_client.h"

#include "core/atomic_file.h"
#include "core/json.h"
#include "kit/capturing_log.h"
#include "kit/network_namespace.h"
#include "kit/run_sync.h"
#include "kit/simulated_vin.h"
#include "kit/temp_dir.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using test::CapturingLog;
using test::kSimulatedVin;
using test::runSync;
using test::SubnetClaim;

struct CommandResult {
    int exitCode{-1};
    std::string output;
};

CommandResult run(const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("ip", arguments);
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(1000);
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll().toStdString()};
}

class DiscoveryNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "creating a network namespace needs root";
        }
        if (!m_subnet.held()) {
            GTEST_SKIP() << "no free test subnet";
        }
        hostAddress = m_subnet.address(1);
        vehicleAddress = m_subnet.address(2);
        broadcast = m_subnet.address(255);
        const QString hostText = QString::fromStdString(hostAddress);
        const QString vehicleText = QString::fromStdString(vehicleAddress);
        const QString broadcastText = QString::fromStdString(broadcast);
        const QString suffix = QString::number(::getpid() % 100000);
        m_namespace = "kelvara-disc-" + suffix;
        m_hostLink = "kvh" + suffix;
        m_vehicleLink = "kvn" + suffix;
        const auto created = run({"netns", "add", m_namespace});
        if (created.exitCode != 0) {
            GTEST_SKIP() << "cannot create a network namespace: " << created.output;
        }
        m_created = true;
        const QList<QStringList> steps = {
            {"link", "add", m_hostLink, "type", "veth", "peer", "name", m_vehicleLink},
            {"link", "set", m_vehicleLink, "netns", m_namespace},
            {"addr", "add", hostText + "/24", "broadcast", broadcastText, "dev", m_hostLink},
            {"link", "set", m_hostLink, "up"},
            {"netns", "exec", m_namespace, "ip", "addr", "add", vehicleText + "/24", "broadcast", broadcastText, "dev",
             m_vehicleLink},
            {"netns", "exec", m_namespace, "ip", "link", "set", m_vehicleLink, "up"},
            {"netns", "exec", m_namespace, "ip", "link", "set", "lo", "up"},
        };
        for (const auto& step : steps) {
            const auto result = run(step);
            ASSERT_EQ(result.exitCode, 0) << step.join(' ').toStdString() << ": " << result.output;
        }
        // Only go on when both targets are routed through our own veth link.
        for (const QString& target : {broadcastText, vehicleText}) {
            const auto route = run({"route", "get", target, "from", hostText});
            ASSERT_NE(route.output.find("dev " + m_hostLink.toStdString()), std::string::npos)
                << "route to " << target.toStdString() << " does not use the test link: " << route.output;
        }
        waitForCarrier();
        startVehicle(vehicleText);
    }

    void TearDown() override {
        if (m_vehicle.state() != QProcess::NotRunning) {
            m_vehicle.terminate();
            if (!m_vehicle.waitForFinished(2000)) {
                m_vehicle.kill();
                m_vehicle.waitForFinished(2000);
            }
        }
        if (m_created) {
            run({"netns", "del", m_namespace}); // takes the veth pair with it
            run({"link", "del", m_hostLink});
        }
    }

    void waitForCarrier() {
        const std::string path = "/sys/class/net/" + m_hostLink.toStdString() + "/operstate";
        test::waitUntil([&] { return readFile(path).rfind("up", 0) == 0; }, 3s);
    }

    void startVehicle(const QString& vehicleText) {
        const QString program = QCoreApplication::applicationDirPath() + "/../bin/kelvara_vehicle_sim";
        ASSERT_TRUE(QFileInfo::exists(program)) << "build kelvara_vehicle_sim first: " << program.toStdString();
        Json scenario = {
            {"vin", kSimulatedVin},
            {"gatewayAddress", "1001"},
            {"acceptedVersions", Json::array({3})}, // the discovery below asks in version 3
            {"identification",
             Json::array({{{"logicalAddress", "1001"}}, {{"logicalAddress", "1A01"}}, {{"logicalAddress", "1001"}}})},
            {"ecus",
             Json::array(
                 {{{"address", "1001"},
                   {"dids", Json::array({{{"did", "F190"},
                                          {"data", "59 56 31 58 5A 4B 39 56 30 50 32 30 31 32 33 34 35"}}})}}})},
        };
        const auto file = m_folder / "scenario.json";
        writeFileAtomically(file, dumpPretty(scenario));
        m_vehicle.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_vehicle.start("ip", {"netns", "exec", m_namespace, program, "--scenario",
                               QString::fromStdString(file.string()), "--address", vehicleText, "--port", "13400",
                               "--udp-address", "0.0.0.0", "--udp-port", "13400"});
        ASSERT_TRUE(m_vehicle.waitForStarted(3000));
        std::string output;
        QElapsedTimer elapsed;
        elapsed.start();
        while (output.find("listening tcp") == std::string::npos && elapsed.elapsed() < 5000) {
            m_vehicle.waitForReadyRead(100);
            output += m_vehicle.readAllStandardOutput().toStdString();
        }
        ASSERT_NE(output.find("listening udp 0.0.0.0:13400"), std::string::npos) << output;
        ASSERT_NE(output.find("listening tcp"), std::string::npos) << output;
    }

    SubnetClaim m_subnet;
    std::string hostAddress;
    std::string vehicleAddress;
    std::string broadcast;
    QString m_namespace;
    QString m_hostLink;
    QString m_vehicleLink;
    bool m_created{false};
    test::TempDir m_folder;
    QProcess m_vehicle;
};

TEST_F(DiscoveryNamespaceTest, broadcastFindsBothAnsweringAddressesOnce) {
    CapturingLog log;
    const auto vehicles = runSync(DoipClient::discover({}, {broadcast}, log.sink(), hostAddress, 13400, 2, 300ms), 3s);
    ASSERT_EQ(vehicles.size(), 2u) << log.joined();
    EXPECT_EQ(vehicles[0].logicalAddress, 0x1001);
    EXPECT_EQ(vehicles[1].logicalAddress, 0x1A01);
    for (const auto& vehicle : vehicles) {
        EXPECT_EQ(vehicle.ip, vehicleAddress);
        EXPECT_EQ(vehicle.port, 13400);
        EXPECT_EQ(vehicle.vin, kSimulatedVin);
    }
    EXPECT_TRUE(log.contains("Discovery complete: 2 replies;")) << log.joined();
}

TEST_F(DiscoveryNamespaceTest, unicastToADuplicatedDestinationSendsOnce) {
    CapturingLog log;
    const auto vehicles = runSync(
        DoipClient::discover({}, {vehicleAddress, vehicleAddress}, log.sink(), hostAddress, 13400, 3, 300ms), 3s);
    ASSERT_EQ(vehicles.size(), 2u) << log.joined();
    int sends = 0;
    for (const auto& line : log.lines()) {
        sends += line.find("UDP TX ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(sends, 1);
    EXPECT_TRUE(log.contains("UDP TX " + vehicleAddress + ":13400 03 FC 00 01 00 00 00 00 sent=8"));
}

TEST_F(DiscoveryNamespaceTest, connectsFromTheLinkLocalSourceAndReadsTheVin) {
    DoipConnectionOptions options;
    options.vehicleIp = vehicleAddress;
    options.sourceIp = hostAddress;
    options.testerAddress = 0x0E80;
    options.connectTimeout = 2s;
    options.responseTimeout = 2s;
    CapturingLog log;
    DoipClient client(options, log.sink());
    runSync(client.connect(), 5s);
    EXPECT_EQ(client.routingGateway(), 0x1001);
    EXPECT_TRUE(log.contains("TCP connected local=" + hostAddress + ":")) << log.joined();
    EXPECT_EQ(runSync(client.readDid(0x1001, 0xF190), 2s).data, QByteArray(kSimulatedVin));
}

} // namespace
} // namespace kelvara
