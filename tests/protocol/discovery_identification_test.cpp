#include "protocol/doip/doip_client.h"

#include "core/atomic_file.h"
#include "core/cancel_signal.h"
#include "core/hex.h"
#include "core/json.h"
#include "protocol/discovery_window.h"
#include "kit/capturing_log.h"
#include "kit/manual_clock.h"
#include "kit/simulated_vin.h"
#include "sim/doip_identification_responder.h"
#include "kit/run_sync.h"

#include <QTimer>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using sim::DoipIdentificationResponder;
using sim::SimEntity;
using test::CapturingLog;
using test::kSimulatedVin;
using test::runSync;
using test::runSyncError;
using test::waitUntil;
using ::testing::HasSubstr;

QByteArray identification(const SimEntity& entity, int version = 2) {
    return DoipIdentificationResponder::encode(entity, version);
}

SimEntity entity(std::uint16_t address, std::string vin = kSimulatedVin) {
    SimEntity result;
    result.vin = std::move(vin);
    result.logicalAddress = address;
    result.eid = *parseHexBytes("00 1A 37 5C 20 01");
    result.gid = *parseHexBytes("00 1A 37 5C 20 00");
    result.furtherAction = 0x10;
    return result;
}

TEST(DiscoveryParse, identificationResponsesAsTheBytesStand) {
    SimEntity withSync = entity(0x1001);
    withSync.syncStatus = 0;
    QByteArray lengthMismatch = identification(entity(0x1001));
    lengthMismatch.append('\0');
    QByteArray forty = identification(entity(0x1001));
    forty.append(8, '\0');
    forty[7] = 40;
    QByteArray wrongType = identification(entity(0x1001));
    wrongType[3] = 0x05;
    QByteArray badInverse = identification(entity(0x1001));
    badInverse[1] = static_cast<char>(0xFC);
    QByteArray highBytes = identification(entity(0x1001));
    highBytes[8] = static_cast<char>(0xC3);

    struct Case {
        const char* name;
        QByteArray datagram;
        bool parsed;
        std::string vin;
    };
    const Case cases[] = {
        {"32-byte form", identification(entity(0x1001)), true, kSimulatedVin},
        {"33-byte form", identification(withSync), true, kSimulatedVin},
        {"version 3", identification(entity(0x1001), 3), true, kSimulatedVin},
        {"datagram longer than its header says", lengthMismatch, false, ""},
        {"40 payload bytes", forty, false, ""},
        {"other payload type", wrongType, false, ""},
        {"bad inverse", badInverse, false, ""},
        {"header only", QByteArray::fromHex("02fd000400000000"), false, ""},
        {"short", QByteArray::fromHex("02fd"), false, ""},
        {"zero VIN", identification(entity(0x1001, std::string(17, '\0'))), true, ""},
        {"lower-case VIN", identification(entity(0x1001, "yv1xzk9v0p2012345")), true, ""},
        {"VIN with O", identification(entity(0x1001, "YV1XZK9V0P20123O5")), true, ""},
        {"VIN with a blank", identification(entity(0x1001, " YV1XZK9V0P201234")), true, ""},
        {"byte above 0x7F", highBytes, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto vehicle = DoipClient::parseIdentification(c.datagram, "169.254.77.2", 13400);
        ASSERT_EQ(vehicle.has_value(), c.parsed);
        if (vehicle) {
            EXPECT_EQ(vehicle->vin, c.vin);
            EXPECT_EQ(vehicle->logicalAddress, 0x1001);
            EXPECT_EQ(vehicle->raw, c.datagram);
        }
    }
    const auto vehicle = DoipClient::parseIdentification(identification(entity(0x1001), 3), "169.254.77.2", 13400);
    EXPECT_EQ(dumpCompact(vehicle->toJson()),
              R"({"ip":"169.254.77.2","port":13400,"vin":"YV1XZK9V0P2012345","logicalAddress":"1001",)"
              R"("eid":"00 1A 37 5C 20 01","gid":"00 1A 37 5C 20 00","protocolVersion":3,"furtherAction":16,)"
              R"("raw":")" +
                  spacedHex(vehicle->raw) + R"("})");
}

TEST(DiscoveryLoopback, recordsAreKeyedAndKeepTheirFirstPosition) {
    DoipIdentificationResponder responder;
    ASSERT_TRUE(responder.listen(QHostAddress::LocalHost, 0));
    SimEntity gatewayAgain = entity(0x1001);
    gatewayAgain.furtherAction = 0x00;
    responder.setEntities({entity(0x1001), entity(0x1A01), gatewayAgain, entity(0x1001, "")});
    // A second sender on the same port answers with noise.
    QUdpSocket noise;
    ASSERT_TRUE(noise.bind(QHostAddress("127.0.0.2"), responder.port()));
    QObject::connect(&noise, &QUdpSocket::readyRead, &noise, [&noise] {
        while (noise.hasPendingDatagrams()) {
            const auto datagram = noise.receiveDatagram();
            noise.writeDatagram(QByteArray("hello"), datagram.senderAddress(),
                                static_cast<quint16>(datagram.senderPort()));
        }
    });
    CapturingLog log;
    // Four replies from the responder and one from the noise.
    const auto vehicles = runSync(test::discoverUntilReceived(5, log.sink(), [&](LogSink sink, Clock& clock) {
        return DoipClient::discover({}, {"127.0.0.1", "127.0.0.2", "127.0.0.1"}, std::move(sink), "127.0.0.1",
                                    responder.port(), 2, 200ms, &clock);
    }));
    ASSERT_EQ(vehicles.size(), 3u) << log.joined();
    EXPECT_EQ(vehicles[0].logicalAddress, 0x1001);
    EXPECT_EQ(vehicles[0].furtherAction, 0x00); // replaced by the later answer, position kept
    EXPECT_EQ(vehicles[1].logicalAddress, 0x1A01);
    EXPECT_EQ(vehicles[2].vin, "");
    EXPECT_EQ(vehicles[0].ip, "127.0.0.1");
    EXPECT_EQ(vehicles[0].port, responder.port());
    EXPECT_EQ(responder.requests(), 1);
    int sends = 0;
    for (const auto& line : log.lines()) {
        sends += line.find("UDP TX ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(sends, 2);
    EXPECT_TRUE(
        log.contains("UDP TX 127.0.0.1:" + std::to_string(responder.port()) + " 02 FD 00 01 00 00 00 00 sent=8"));
    EXPECT_TRUE(log.contains("Ignored non-identification datagram.")) << log.joined();
    EXPECT_TRUE(log.contains("Discovery complete: 3 replies; silence alone does not establish incompatibility."));
    EXPECT_TRUE(log.contains("UDP discovery source=127.0.0.1:"));
}

TEST(DiscoveryLoopback, aFloodOfDistinctRepliesKeepsTheFirstOnesAndSaysHowManyWereDropped) {
    DoipIdentificationResponder responder;
    ASSERT_TRUE(responder.listen(QHostAddress::LocalHost, 0));
    std::vector<SimEntity> entities;
    const std::size_t flood = DoipClient::kMaxDiscoveryRecords + 6;
    for (std::size_t index = 0; index < flood; ++index) {
        entities.push_back(entity(static_cast<std::uint16_t>(0x2000 + index)));
    }
    SimEntity firstAgain = entity(0x2000);
    firstAgain.furtherAction = 0x00;
    entities.push_back(firstAgain); // a known reply still updates after the bound is reached
    responder.setEntities(entities);
    CapturingLog log;
    const auto vehicles = runSync(
        test::discoverUntilReceived(entities.size(), log.sink(), [&](LogSink sink, Clock& clock) {
            return DoipClient::discover({}, {"127.0.0.1"}, std::move(sink), "127.0.0.1", responder.port(), 2, 200ms,
                                        &clock);
        }));
    ASSERT_EQ(vehicles.size(), DoipClient::kMaxDiscoveryRecords) << log.joined();
    for (std::size_t index = 0; index < vehicles.size(); ++index) {
        EXPECT_EQ(vehicles[index].logicalAddress, 0x2000 + index);
    }
    EXPECT_EQ(vehicles[0].furtherAction, 0x00);
    const std::string dropped = "Discovery keeps the first " + std::to_string(DoipClient::kMaxDiscoveryRecords) +
                                " replies; it dropped 6 further new replies.";
    int drops = 0;
    for (const auto& line : log.lines()) {
        drops += line.find(dropped) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(drops, 1) << log.joined();
    EXPECT_TRUE(log.contains("Discovery complete: " + std::to_string(DoipClient::kMaxDiscoveryRecords) + " replies;"));
}

// A responder that repeats its reply costs neither log lines nor a place in the records: the reply
// that follows the repeats is recorded and written out in the log.
TEST(DiscoveryLoopback, repeatsOfARecordedReplyAreDroppedAndCounted) {
    constexpr int kRepeats = 120; // all sent before the client reads, so within a socket's receive buffer
    const QByteArray repeated = identification(entity(0x1001));
    const QByteArray car = identification(entity(0x1A01));
    QUdpSocket responder;
    ASSERT_TRUE(responder.bind(QHostAddress::LocalHost, 0));
    QObject::connect(&responder, &QUdpSocket::readyRead, &responder, [&] {
        while (responder.hasPendingDatagrams()) {
            const QNetworkDatagram request = responder.receiveDatagram();
            for (int i = 0; i < kRepeats; ++i) {
                responder.writeDatagram(repeated, request.senderAddress(), static_cast<quint16>(request.senderPort()));
            }
            responder.writeDatagram(car, request.senderAddress(), static_cast<quint16>(request.senderPort()));
        }
    });
    CapturingLog log;
    // The repeats are not written out: the second datagram logged is the car's, the burst's last.
    const auto vehicles = runSync(test::discoverUntilReceived(2, log.sink(), [&](LogSink sink, Clock& clock) {
        return DoipClient::discover({}, {"127.0.0.1"}, std::move(sink), "127.0.0.1", responder.localPort(), 2, 200ms,
                                    &clock);
    }));
    ASSERT_EQ(vehicles.size(), 2u) << log.joined();
    EXPECT_EQ(vehicles[0].logicalAddress, 0x1001);
    EXPECT_EQ(vehicles[1].logicalAddress, 0x1A01);
    const std::string from = "UDP RX 127.0.0.1:" + std::to_string(responder.localPort()) + " ";
    int received = 0;
    for (const auto& line : log.lines()) {
        received += line.find(from) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(received, 2) << log.joined(); // the first of the repeats and the car's reply
    EXPECT_TRUE(log.contains(from + spacedHex(car))) << log.joined();
    EXPECT_TRUE(log.contains("Discovery dropped " + std::to_string(kRepeats - 1) +
                             " repeats of replies it had already recorded."))
        << log.joined();
}

/// More small datagrams than the receive buffer the kernel grants discovery can hold: it doubles
/// what is asked, up to net.core.rmem_max, and counts each at more than 512 bytes.
int overflowingBurst() {
    const std::size_t systemMaximum = std::stoul(readFile("/proc/sys/net/core/rmem_max"));
    const std::size_t granted = 2 * std::min(systemMaximum,
                                             static_cast<std::size_t>(DoipClient::kDiscoveryReceiveBufferBytes));
    return static_cast<int>(granted / 512 + 1);
}

// A responder on the test's own thread sends its whole burst before discovery reads a datagram,
// so the kernel drops the rest of it for certain, the car's reply with it. Discovery learns of the
// drops, asks once more, and says when the second answer was lost as well. The wait ends when the
// responder has answered twice, however long its bursts take on a busy machine.
TEST(DiscoveryLoopback, repliesTheKernelDroppedAreAskedForOnceMore) {
    struct Case {
        const char* name;
        int burstsBeforeQuiet; ///< requests answered with an overflowing burst before the car's reply alone
        bool carFound;
        const char* lastLine;
    };
    const Case cases[] = {
        {"the second answer fits", 1, true,
         "Discovery complete: 2 replies; silence alone does not establish incompatibility."},
        {"the second answer overflows too", 2, false,
         "datagrams after discovery asked once more, so a vehicle's reply may be missing."},
    };
    const int burst = overflowingBurst();
    const QByteArray repeated = identification(entity(0x1001));
    const QByteArray car = identification(entity(0x1A01));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QUdpSocket responder;
        ASSERT_TRUE(responder.bind(QHostAddress::LocalHost, 0));
        int requests = 0;
        QObject::connect(&responder, &QUdpSocket::readyRead, &responder, [&] {
            while (responder.hasPendingDatagrams()) {
                const QNetworkDatagram request = responder.receiveDatagram();
                const auto to = static_cast<quint16>(request.senderPort());
                const int repeats = ++requests <= c.burstsBeforeQuiet ? burst : 0;
                for (int i = 0; i < repeats; ++i) {
                    responder.writeDatagram(repeated, request.senderAddress(), to);
                }
                responder.writeDatagram(car, request.senderAddress(), to);
            }
        });
        CapturingLog log;
        test::ManualClock clock;
        auto discovering = DoipClient::discover({}, {"127.0.0.1"}, log.sink(), "127.0.0.1", responder.localPort(), 2,
                                                300ms, &clock);
        ASSERT_TRUE(waitUntil([&] { return requests == 2; }, 30s)) << log.joined().substr(0, 4000);
        clock.advance(300ms);
        const auto vehicles = runSync(std::move(discovering));
        const bool carFound = std::any_of(vehicles.begin(), vehicles.end(),
                                          [](const DoipVehicle& vehicle) { return vehicle.logicalAddress == 0x1A01; });
        EXPECT_EQ(carFound, c.carFound) << log.joined().substr(0, 4000);
        EXPECT_EQ(requests, 2);
        EXPECT_TRUE(log.contains("was full: the kernel dropped ")) << log.joined().substr(0, 4000);
        EXPECT_TRUE(log.contains(" datagrams. Discovery asks once more."));
        EXPECT_TRUE(log.contains(c.lastLine)) << log.lines().back();
    }
}

// A peer that answers the request with a flood of large datagrams adds a bounded amount to the
// log, and the wait still ends when it should.
TEST(DiscoveryLoopback, aFloodOfDatagramsIsReadButWrittenOutOnlyWithinABudget) {
    QUdpSocket flooder;
    ASSERT_TRUE(flooder.bind(QHostAddress::LocalHost, 0));
    const QByteArray junk(1000, '\x5A');
    QObject::connect(&flooder, &QUdpSocket::readyRead, &flooder, [&] {
        while (flooder.hasPendingDatagrams()) {
            const QNetworkDatagram request = flooder.receiveDatagram();
            for (int i = 0; i < 2000; ++i) {
                flooder.writeDatagram(junk, request.senderAddress(), static_cast<quint16>(request.senderPort()));
            }
        }
    });
    CapturingLog log;
    // The flooder sends its whole burst in one turn of the loop, before discovery reads a datagram:
    // once one is read, the rest is waiting.
    const auto vehicles = runSync(test::discoverUntilReceived(1, log.sink(), [&](LogSink sink, Clock& clock) {
        return DoipClient::discover({}, {"127.0.0.1"}, std::move(sink), "127.0.0.1", flooder.localPort(), 2, 200ms,
                                    &clock);
    }));
    EXPECT_TRUE(vehicles.empty());
    std::size_t logBytes = 0;
    for (const auto& line : log.lines()) {
        logBytes += line.size();
    }
    EXPECT_LT(logBytes, 32U * 1024U) << "the flood is written out only within the log's budget";
    EXPECT_TRUE(log.contains("more datagrams than its log holds")) << log.joined().substr(0, 2000);
    EXPECT_TRUE(log.contains("Discovery complete: 0 replies;"));
}

// Discovery keeps 2,048 bytes of a datagram. A longer one is named by its size alone: its first
// bytes would show the start of whatever crosses the end of that slot, which a redaction that sees
// only the part cannot recognise. A datagram that fits is written out whole.
TEST(DiscoveryLoopback, aDatagramIsWrittenOutWholeOrByItsSizeAlone) {
    struct Case {
        const char* name;
        qsizetype bytes;
        bool bytesShown;
    };
    const Case cases[] = {
        {"fits its slot", 2048, true},
        {"longer than its slot", 3000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray datagram(c.bytes, '\0');
        for (qsizetype i = 0; i < datagram.size(); ++i) {
            datagram[i] = static_cast<char>(i * 7);
        }
        QUdpSocket responder;
        ASSERT_TRUE(responder.bind(QHostAddress::LocalHost, 0));
        QObject::connect(&responder, &QUdpSocket::readyRead, &responder, [&] {
            while (responder.hasPendingDatagrams()) {
                const QNetworkDatagram request = responder.receiveDatagram();
                responder.writeDatagram(datagram, request.senderAddress(), static_cast<quint16>(request.senderPort()));
            }
        });
        CapturingLog log;
        runSync(DoipClient::discover({}, {"127.0.0.1"}, log.sink(), "127.0.0.1", responder.localPort(), 2, 200ms), 3s);
        const std::string from = "UDP RX 127.0.0.1:" + std::to_string(responder.localPort()) + " ";
        EXPECT_EQ(log.contains(from + spacedHex(datagram)), c.bytesShown) << log.joined().substr(0, 2000);
        EXPECT_EQ(log.contains(from + "datagram of 3000 bytes, longer than any reply: not written out"), !c.bytesShown)
            << log.joined().substr(0, 2000);
        EXPECT_EQ(log.contains(spacedHex(datagram.first(16))), c.bytesShown);
    }
}

TEST(DiscoveryLoopback, silenceIsAnEmptyListAndCancelEndsTheWait) {
    DoipIdentificationResponder quiet; // answers nothing: no entities
    ASSERT_TRUE(quiet.listen(QHostAddress::LocalHost, 0));
    const auto none = runSync(DoipClient::discover({}, {"127.0.0.1"}, {}, "127.0.0.1", quiet.port(), 3, 50ms));
    EXPECT_TRUE(none.empty());

    // A window that never ends by itself: only the cancel can end it.
    CancelSignal cancel;
    CapturingLog log;
    test::ManualClock clock;
    QTimer::singleShot(20, [cancel]() mutable { cancel.fire(); });
    EXPECT_EQ(
        runSyncError(DoipClient::discover(cancel, {"127.0.0.1"}, log.sink(), "127.0.0.1", quiet.port(), 2, 3s, &clock)),
        "DoipException: Vehicle discovery cancelled.");
    EXPECT_TRUE(log.contains("UDP discovery cancelled; socket closed.")) << log.joined();
}

TEST(DiscoveryLoopback, parametersAreCheckedBeforeAnySocket) {
    struct Case {
        const char* name;
        std::string source;
        std::vector<std::string> destinations;
        int port;
        int version;
        DoipSeconds timeout;
        const char* error;
    };
    const Case cases[] = {
        {"no source",
         " ",
         {"127.0.0.1"},
         13400,
         2,
         DoipSeconds{0.1},
         "DoipException: Select an assigned source IPv4 address for discovery."},
        {"version 4",
         "127.0.0.1",
         {"127.0.0.1"},
         13400,
         4,
         DoipSeconds{0.1},
         "DoipException: Invalid discovery parameters."},
        {"port 0", "127.0.0.1", {"127.0.0.1"}, 0, 2, DoipSeconds{0.1}, "DoipException: Invalid discovery parameters."},
        {"zero time-out",
         "127.0.0.1",
         {"127.0.0.1"},
         13400,
         2,
         DoipSeconds{0},
         "DoipException: Invalid discovery parameters."},
        {"unassigned source",
         "127.0.0.9",
         {"127.0.0.1"},
         13400,
         2,
         DoipSeconds{0.1},
         "DoipException: Source IP 127.0.0.9 is not assigned to this computer."},
        {"bad destination",
         "127.0.0.1",
         {"127.0.0.1", "vehicle"},
         13400,
         2,
         DoipSeconds{0.1},
         "DoipException: Invalid discovery destination: vehicle"},
        {"no destination",
         "127.0.0.1",
         {},
         13400,
         2,
         DoipSeconds{0.1},
         "DoipException: No discovery request could be sent."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(runSyncError(DoipClient::discover({}, c.destinations, {}, c.source, c.port, c.version, c.timeout)),
                    HasSubstr(c.error));
    }
}

} // namespace
} // namespace kelvara
