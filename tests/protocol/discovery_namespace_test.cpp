// Discovery and a DoIP connection across a veth pair into a network namespace that the test
// makes itself; nothing leaves this machine. Needs root; skips otherwise.
#include "protocol/doip/doip_client.h"

#include "core/atomic_file.h"
#include "core/hex.h"
#include "core/json.h"
#include "kit/capturing_log.h"
#include "protocol/discovery_window.h"
#include "kit/manual_clock.h"
#include "kit/network_namespace.h"
#include "kit/run_sync.h"
#include "kit/simulated_vin.h"
#include "kit/temp_dir.h"
#include "platform/ipv4_text.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include "sim/doip_identification_responder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using test::CapturingLog;
using test::kSimulatedVin;
using test::runSync;
using test::SubnetClaim;
using test::waitUntil;

struct CommandResult {
    int exitCode{-1};
    std::string output;
};

// Runs the ip tool synchronously with the given arguments; callers check exitCode and print output
// in their assertion messages.
CommandResult run(const QStringList& arguments) {
    QProcess process;
    // Merged channels put ip's error text into output, so a failed step explains itself in the
    // assertion message.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("ip", arguments);
    // After 5 s the process is killed and the default result is returned, exit code -1 with empty
    // output, so a hung ip fails the caller's check instead of blocking.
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
        // The process id, cut to at most five digits, keeps names apart between test processes
        // running at once and keeps link names such as kvh12345 within Linux's 15-character
        // interface name limit.
        const QString suffix = QString::number(::getpid() % 100000);
        m_namespace = "kelvara-disc-" + suffix;
        m_hostLink = "kvh" + suffix;
        m_vehicleLink = "kvn" + suffix;
        const auto created = run({"netns", "add", m_namespace});
        if (created.exitCode != 0) {
            GTEST_SKIP() << "cannot create a network namespace: " << created.output;
        }
        m_created = true;
        // The pair is created on the host and its peer is then moved into the namespace; only
        // after the move can the peer be configured through ip netns exec, where lo is raised as
        // well.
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
            // A fatal assertion leaves SetUp early, so the test body does not run, while TearDown
            // still runs and removes what was made.
            ASSERT_EQ(result.exitCode, 0) << step.join(' ').toStdString() << ": " << result.output;
        }
        // Only go on when both targets are routed through our own veth link.
        for (const QString& target : {broadcastText, vehicleText}) {
            // ip route get names the device it would use for this target from the host address; an
            // interface on an overlapping subnet would show a different dev and stop the test
            // here.
            const auto route = run({"route", "get", target, "from", hostText});
            ASSERT_NE(route.output.find("dev " + m_hostLink.toStdString()), std::string::npos)
                << "route to " << target.toStdString() << " does not use the test link: " << route.output;
        }
        // The simulator starts only once the host end reports up, or waitUntil's 3 s have passed,
        // so early datagrams do not meet a link still coming up.
        waitForCarrier();
        startVehicle(vehicleText);
    }

    // The simulator is stopped before the namespace is deleted, so no process is left inside it:
    // SIGTERM first, then a kill after 2 s.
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
        // rfind at position 0 only matches a prefix, so operstate text beginning with up passes
        // and down or unknown does not.
        waitUntil([&] { return readFile(path).rfind("up", 0) == 0; }, 3s);
    }

    void startVehicle(const QString& vehicleText) {
        // The binary is looked for in ../bin relative to the test executable's directory; a
        // missing build fails setup and prints the path.
        const QString program = QCoreApplication::applicationDirPath() + "/../bin/kelvara_vehicle_sim";
        ASSERT_TRUE(QFileInfo::exists(program)) << "build kelvara_vehicle_sim first: " << program.toStdString();
        // Three identification entries with logical address 1001 listed twice, so a broadcast
        // draws a repeated address next to 1A01; one ECU at 1001 serves DID F190.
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
        // Polls stdout in 100 ms slices, for at most 5 s, until the TCP listening line appears.
        while (output.find("listening tcp") == std::string::npos && elapsed.elapsed() < 5000) {
            m_vehicle.waitForReadyRead(100);
            output += m_vehicle.readAllStandardOutput().toStdString();
        }
        // The loop stops at the TCP line, so the UDP line must already have been printed before
        // it.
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

// Ends the reply window after two received datagrams and expects one vehicle per logical address,
// 0x1001 then 0x1A01, each at the namespace address and port 13400.
TEST_F(DiscoveryNamespaceTest, broadcastFindsBothAnsweringAddressesOnce) {
    CapturingLog log;
    const auto vehicles = runSync(test::discoverUntilReceived(2, log.sink(), [&](LogSink sink, Clock& clock) {
        return DoipClient::discover({}, {broadcast}, std::move(sink), hostAddress, 13400, 2, 300ms, &clock);
    }));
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
    // The same destination listed twice must yield a single request datagram, while two reply
    // datagrams still arrive and end the window.
    const auto vehicles = runSync(test::discoverUntilReceived(2, log.sink(), [&](LogSink sink, Clock& clock) {
        return DoipClient::discover({}, {vehicleAddress, vehicleAddress}, std::move(sink), hostAddress, 13400, 3, 300ms,
                                    &clock);
    }));
    ASSERT_EQ(vehicles.size(), 2u) << log.joined();
    int sends = 0;
    for (const auto& line : log.lines()) {
        sends += line.find("UDP TX ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(sends, 1);
    // The request is a bare 8-byte header: version 03, its inverse FC, type 0001 and payload
    // length 0.
    EXPECT_TRUE(log.contains("UDP TX " + vehicleAddress + ":13400 03 FC 00 01 00 00 00 00 sent=8"));
}

TEST_F(DiscoveryNamespaceTest, connectsFromTheLinkLocalSourceAndReadsTheVin) {
    DoipConnectionOptions options;
    options.vehicleIp = vehicleAddress;
    // Binding to the host address sends the connection out through the veth end; the log check
    // below confirms the local side.
    options.sourceIp = hostAddress;
    options.testerAddress = 0x0E80;
    options.connectTimeout = 2s;
    options.responseTimeout = 2s;
    CapturingLog log;
    DoipClient client(options, log.sink());
    runSync(client.connect(), 5s);
    EXPECT_EQ(client.routingGateway(), 0x1001);
    EXPECT_TRUE(log.contains("TCP connected local=" + hostAddress + ":")) << log.joined();
    EXPECT_EQ(runSync(client.readDid(0x1001, 0xF190)).data, QByteArray(kSimulatedVin));
}

/// A peer inside a namespace that answers every identification request with `repeats` copies of
/// one reply and then the car's, back to back, from a thread of its own, so that it sends while
/// discovery reads, as a separate device does.
class RepeatingResponder {
public:
    RepeatingResponder(const test::NetworkNamespace& space, const std::string& address, int repeats)
        : m_repeats(repeats) {
        sim::SimEntity repeated{kSimulatedVin, 0x1001};
        sim::SimEntity car{kSimulatedVin, 0x1A01};
        m_repeated = sim::DoipIdentificationResponder::encode(repeated, 2);
        m_car = sim::DoipIdentificationResponder::encode(car, 2);
        // The socket is created inside the namespace and stays there after this scope ends, so the
        // thread can use it without entering the namespace.
        const test::NetworkNamespace::Scope inside(space);
        m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(13400);
        // An address that fails to parse becomes 0, which binds to every address in the namespace.
        local.sin_addr.s_addr = htonl(parseIPv4(address).value_or(0));
        // The receive timeout is only how often the thread looks whether it should end.
        const timeval poll{0, 20000};
        m_listening = m_socket >= 0 && ::bind(m_socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                      ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &poll, sizeof poll) == 0;
        if (m_listening) {
            m_thread = std::thread([this] { answer(); });
        }
    }
    RepeatingResponder(const RepeatingResponder&) = delete;
    RepeatingResponder& operator=(const RepeatingResponder&) = delete;
    // The thread sees m_stop within one 20 ms receive timeout; joining before close keeps the
    // descriptor open for as long as the thread may use it.
    ~RepeatingResponder() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_socket >= 0) {
            ::close(m_socket);
        }
    }

    bool listening() const { return m_listening; }
    int requests() const { return m_requests; }
    /// Requests answered: the car's reply sent after the repeats.
    int answered() const { return m_answered; }
    const QByteArray& carReply() const { return m_car; }

private:
    // Any received datagram counts as a request, whatever its content, and is answered to its
    // sender: m_repeats copies of the repeated reply, then the car's.
    void answer() {
        while (!m_stop) {
            char request[64];
            sockaddr_in from{};
            socklen_t fromSize = sizeof from;
            if (::recvfrom(m_socket, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &fromSize) < 0) {
                continue;
            }
            ++m_requests;
            const auto to = reinterpret_cast<const sockaddr*>(&from);
            // The copies go out back to back with no pause, so a large m_repeats can outpace
            // discovery's reads.
            for (int i = 0; i < m_repeats; ++i) {
                ::sendto(m_socket, m_repeated.constData(), static_cast<std::size_t>(m_repeated.size()), 0, to,
                         fromSize);
            }
            ::sendto(m_socket, m_car.constData(), static_cast<std::size_t>(m_car.size()), 0, to, fromSize);
            // Raised only after the car's reply is sent, so answered() equal to the request count
            // means every burst is complete.
            ++m_answered;
        }
    }

    int m_repeats;
    QByteArray m_repeated;
    QByteArray m_car;
    int m_socket{-1};
    bool m_listening{false};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::atomic<int> m_answered{0};
    std::thread m_thread;
};

/// How many small datagrams the receive buffer the kernel grants discovery surely holds: it
/// doubles what is asked, up to net.core.rmem_max, and counts each at less than 1 KiB.
std::size_t datagramsTheBufferHolds() {
    const std::size_t systemMaximum = std::stoul(readFile("/proc/sys/net/core/rmem_max"));
    // Example: with rmem_max at 212992 and a larger requested size, 2 * 212992 / 1024 gives 416
    // datagrams, fewer than either burst of 2000 or 10000.
    return 2 * std::min(systemMaximum, static_cast<std::size_t>(DoipClient::kDiscoveryReceiveBufferBytes)) / 1024;
}

// A responder that repeats its reply thousands of times before the car's must not crowd the car
// out while discovery's thread waits its turn: a burst the receive buffer holds keeps the car,
// and of a larger one discovery keeps it or says that replies were dropped and asked again.
TEST(DiscoveryBurst, theCarsReplyAfterAResponderRepeatsItselfIsKeptOrReportedMissing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "creating a network namespace needs root";
    }
    const SubnetClaim subnet;
    if (!subnet.held()) {
        GTEST_SKIP() << "no free test subnet";
    }
    const test::NetworkNamespace vehicleSide({});
    ASSERT_TRUE(vehicleSide.available()) << vehicleSide.unavailableReason();
    const test::VethPair link(vehicleSide, "kvb" + std::to_string(::getpid() % 100000), subnet.address(1) + "/24",
                              subnet.address(2) + "/24");
    ASSERT_TRUE(link.available()) << link.unavailableReason();
    for (const int repeats : {2000, 10000}) {
        SCOPED_TRACE(std::to_string(repeats) + " repeats");
        // A fresh responder each round; the previous one's destructor has joined its thread and
        // closed its socket, freeing port 13400 for this bind.
        const RepeatingResponder responder(vehicleSide, subnet.address(2), repeats);
        ASSERT_TRUE(responder.listening());
        CapturingLog log;
        // Discovery's reply window runs on this manual clock, so it cannot close by itself while
        // the test waits on the log.
        test::ManualClock clock;
        auto discovering = DoipClient::discover({}, {subnet.address(2)}, log.sink(), subnet.address(1), 13400, 2, 300ms,
                                                &clock);
        // The wait ends once discovery has read the car's reply or learnt of the drops, and the
        // responder has answered every request: however long that takes on a busy machine.
        const std::string carReceived = "UDP RX " + subnet.address(2) + ":13400 " + spacedHex(responder.carReply());
        const std::string askedAgain = " datagrams. Discovery asks once more.";
        // Either the car's reply was logged as received, or discovery reported dropped datagrams
        // and sent its request again.
        ASSERT_TRUE(waitUntil([&] { return log.contains(carReceived) || log.contains(askedAgain); }, 30s));
        // Two requests are expected exactly when discovery asked again; the result is read only
        // after every burst was fully sent.
        ASSERT_TRUE(waitUntil([&] { return responder.answered() == (log.contains(askedAgain) ? 2 : 1); }, 30s));
        // Moving the clock by the 300 ms window given to discover closes the window and lets the
        // task finish.
        clock.advance(300ms);
        const auto vehicles = runSync(std::move(discovering));
        const bool carFound = std::any_of(vehicles.begin(), vehicles.end(),
                                          [](const DoipVehicle& vehicle) { return vehicle.logicalAddress == 0x1A01; });
        // If the burst plus the car's reply fit in the buffer, the car must be found; otherwise a
        // missing car is accepted only with the drop report, the warning and a second request.
        if (static_cast<std::size_t>(repeats) + 1 <= datagramsTheBufferHolds()) {
            EXPECT_TRUE(carFound) << log.joined().substr(0, 4000);
        } else if (!carFound) {
            EXPECT_TRUE(log.contains(" datagrams. Discovery asks once more.")) << log.joined().substr(0, 4000);
            EXPECT_TRUE(log.contains("so a vehicle's reply may be missing.")) << log.lines().back();
            EXPECT_EQ(responder.requests(), 2);
        }
    }
}

} // namespace
} // namespace kelvara
