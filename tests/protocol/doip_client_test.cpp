/*
 * Drives DoipClient against in-process peers: DoipGatewaySimulator as the TCP or TLS gateway on
 * localhost, DoipIdentificationResponder for UDP discovery, and fake TLS policies, bindings and
 * channels for the certificate paths. Most tests build a client from gateway.options() with one
 * change, run connect() or readDid() through runSync or runSyncError, and check the error text,
 * startupPhase(), isActive() and the captured log lines. startupPhase() names the step where a
 * connect stopped, from validation through tcp, tls and routing to active, so each failure is tied
 * to its step. Frames are built with test::frame and hex, and the simulator's tester address is 0E
 * 80.
 */
#include "protocol/doip/doip_client.h"

#include "core/atomic_file.h"
#include "core/hex.h"
#include "core/json.h"
#include "protocol/doip/doip_frame.h"
#include "doip_fakes.h"
#include "protocol/discovery_window.h"
#include "protocol/doip_test_frames.h"
#include "kit/hex_text.h"
#include "kit/capturing_log.h"
#include "sim/doip_gateway_simulator.h"
#include "sim/doip_identification_responder.h"
#include "kit/run_sync.h"
#include "kit/test_certificates.h"
#include "kelvara_build_paths.h"

#include <QNetworkProxy>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using sim::DoipGatewaySimulator;
using sim::DoipSimPeer;
using test::CapturingLog;
using test::runSync;
using test::runSyncError;
using test::waitUntil;
using ::testing::HasSubstr;

using test::frame;
using test::hex;

/// How many connections the gateway accepted before a probe that connects now: it accepts them in
/// the order they were opened, so one opened earlier is counted by the time the probe is active.
int connectionsBeforeProbe(const DoipGatewaySimulator& gateway, const DoipConnectionOptions& probeOptions) {
    // The probe's own connection is already in the gateway's count when connect() returns, hence
    // the minus one; a result of 0 shows that earlier clients never reached the gateway.
    DoipClient probe(probeOptions, {});
    runSync(probe.connect(), 5s);
    return gateway.connections() - 1;
}

/// A routing activation response for the simulator's tester.
QByteArray routingAnswer(std::uint8_t code = 0x10, int version = 2) {
    // Tester 0E 80 and gateway 10 59, which routingGateway() later reports as 0x1059, then the
    // code byte and four zero bytes: a 9-byte payload.
    QByteArray payload = hex("0E 80 10 59");
    payload.append(static_cast<char>(code));
    payload.append(4, '\0');
    return frame(0x0006, payload, version);
}

/// The gateway stays silent on routing and sends `bytes` instead.
void answerRoutingWith(DoipGatewaySimulator& gateway, QByteArray bytes) {
    // With automatic answers off, the client sees only these bytes, sent verbatim, which lets
    // cases inject malformed headers.
    gateway.setAnswerRouting(false);
    gateway.onRoutingRequest([bytes](DoipSimPeer& peer) { peer.sendRaw(bytes); });
}

/// A SOCKS proxy that only counts who comes to it, set as the application's proxy for the
/// lifetime of the object.
class CountingApplicationProxy {
public:
    CountingApplicationProxy() {
        // Port 0 picks a free localhost port; each arriving connection is counted, then deleted,
        // which closes it at once.
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            ++m_connections;
            delete m_server.nextPendingConnection();
        });
        // Set application-wide, so any Qt socket that follows the application proxy during the
        // test reaches this server; the destructor restores NoProxy.
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), m_server.serverPort()));
    }
    ~CountingApplicationProxy() { QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy); }
    CountingApplicationProxy(const CountingApplicationProxy&) = delete;
    CountingApplicationProxy& operator=(const CountingApplicationProxy&) = delete;

    int connections() const { return m_connections; }

private:
    QTcpServer m_server;
    int m_connections{0};
};

TEST(DoipProxy, vehicleLinkNeverGoesThroughTheApplicationProxy) {
    // Both vehicles listen before the proxy is configured, so only the client side could use it.
    DoipGatewaySimulator gateway;
    sim::DoipIdentificationResponder responder;
    ASSERT_TRUE(responder.listen(QHostAddress::LocalHost, 0));
    sim::SimEntity vehicle;
    vehicle.vin = "YV1XZK9V0P2012345";
    vehicle.logicalAddress = 0x1001;
    vehicle.eid = hex("00 1A 37 5C 20 01");
    vehicle.gid = hex("00 1A 37 5C 20 00");
    responder.setEntities({vehicle});
    const CountingApplicationProxy proxy;

    DoipClient client(gateway.options(), {});
    runSync(client.connect(), 5s);
    EXPECT_TRUE(client.isActive());
    // Ends discovery after the single expected reply instead of waiting out the 200 ms window.
    const auto found = runSync(test::discoverUntilReceived(1, {}, [&](LogSink log, Clock& clock) {
        return DoipClient::discover({}, {"127.0.0.1"}, std::move(log), "127.0.0.1", responder.port(), 2, 200ms, &clock);
    }));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].vin, vehicle.vin);
    // Zero shows that neither the TCP connect nor discovery went through the proxy.
    EXPECT_EQ(proxy.connections(), 0);
}

// Each case changes one option of a working configuration; connect() must fail with the expected
// text, stay in the validation phase and log nothing.
TEST(DoipOptions, validationRefusesBadOptionsBeforeAnySocket) {
    struct Case {
        const char* name;
        std::function<void(DoipConnectionOptions&)> change;
        const char* error;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // A NaN timeout fails the positivity check, while infinity and 1e30 fail the 3600-second
    // bound; 127.1 counts as shorthand, not an explicit IPv4 endpoint.
    const Case cases[] = {
        {"host name", [](auto& o) { o.vehicleIp = "localhost"; }, "Vehicle IP must be an explicit IPv4 endpoint."},
        {"shorthand address", [](auto& o) { o.vehicleIp = "127.1"; }, "Vehicle IP must be an explicit IPv4 endpoint."},
        {"version 1", [](auto& o) { o.protocolVersion = 1; }, "Supported DoIP versions are 02 and 03."},
        {"tester 0", [](auto& o) { o.testerAddress = 0; }, "Invalid tester logical address or activation type."},
        {"tester 0x10000", [](auto& o) { o.testerAddress = 0x10000; },
         "Invalid tester logical address or activation type."},
        {"activation 256", [](auto& o) { o.activationType = 256; },
         "Invalid tester logical address or activation type."},
        {"three OEM bytes",
         [](auto& o) {
             o.activationOemBytes = {1, 2, 3};
         },
         "Routing OEM data must be omitted or exactly four bytes."},
        {"OEM 256",
         [](auto& o) {
             o.activationOemBytes = {1, 2, 3, 256};
         },
         "Routing OEM data contains a non-byte value."},
        {"tcp port 0", [](auto& o) { o.tcpPort = 0; }, "Invalid network port."},
        {"udp port 65536", [](auto& o) { o.udpPort = 65536; }, "Invalid network port."},
        {"zero response time-out", [](auto& o) { o.responseTimeout = DoipSeconds{0}; }, "Timeouts must be positive."},
        {"negative connect time-out", [](auto& o) { o.connectTimeout = DoipSeconds{-1}; },
         "Timeouts must be positive."},
        {"NaN time-out", [nan](auto& o) { o.responseTimeout = DoipSeconds{nan}; }, "Timeouts must be positive."},
        {"infinite time-out", [infinity](auto& o) { o.responseTimeout = DoipSeconds{infinity}; },
         "Timeouts must not exceed 3600 seconds."},
        {"absurd time-out", [](auto& o) { o.responseTimeout = DoipSeconds{1e30}; },
         "Timeouts must not exceed 3600 seconds."},
    };
    DoipGatewaySimulator gateway;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = gateway.options();
        c.change(options);
        CapturingLog log;
        DoipClient client(options, log.sink());
        EXPECT_EQ(runSyncError(client.connect()), std::string("DoipException: ") + c.error);
        EXPECT_EQ(client.startupPhase(), DoipStartupPhase::validation);
        EXPECT_TRUE(log.lines().empty()) << log.joined();
    }
    // After all cases the probe finds no earlier connection, so validation refused each one before
    // any socket reached the gateway.
    EXPECT_EQ(connectionsBeforeProbe(gateway, gateway.options()), 0);
}

TEST(DoipOptions, withVehicleTlsChangesOnlyThePolicy) {
    DoipGatewaySimulator gateway;
    auto options = gateway.options();
    options.activationOemBytes = {1, 2, 3, 4};
    const auto policy = std::make_shared<test::FakeTlsPolicy>(std::make_shared<test::FakeTlsBinding>());
    // withVehicleTls returns a changed copy: the copy carries the policy and every other field,
    // while options keeps its null policy.
    const auto copy = options.withVehicleTls(policy);
    EXPECT_EQ(copy.vehicleTlsPolicy, policy);
    EXPECT_EQ(copy.tcpPort, options.tcpPort);
    EXPECT_EQ(copy.activationOemBytes, options.activationOemBytes);
    EXPECT_EQ(options.vehicleTlsPolicy, nullptr);
    // toString puts the enum's type name in front of the phase name.
    EXPECT_EQ(toString(DoipStartupPhase::tcp), "DoipStartupPhase.tcp");
}

TEST(DoipFrames, encodeFrameWritesHeaderWithInverseVersion) {
    // Header example: version 02, its bitwise inverse FD, type 8001, length 00000007 for the seven
    // payload bytes, then the payload; version 3 with no payload gives FC and length 0.
    EXPECT_EQ(hexBytes(DoipClient::encodeFrame(0x8001, hex("0E 80 10 59 22 F1 90"), 2)),
              "02fd8001000000070e80105922f190");
    EXPECT_EQ(hexBytes(DoipClient::encodeFrame(0x0001, {}, 3)), "03fc000100000000");
}

TEST(DoipSource, sourceMustBeAnAssignedIpv4Address) {
    DoipGatewaySimulator gateway;
    struct Case {
        const char* source;
        const char* error;
    };
    const Case cases[] = {
        {"vehicle-link", "DoipException: Source must be an assigned IPv4 address, not vehicle-link."},
        {"127.0.0.2", "DoipException: Source IP 127.0.0.2 is not assigned to this computer. Configure the vehicle "
                      "Ethernet interface first, or choose an active address."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto options = gateway.options();
        options.sourceIp = c.source;
        DoipClient client(options, {});
        EXPECT_EQ(runSyncError(client.connect()), c.error);
        EXPECT_EQ(client.startupPhase(), DoipStartupPhase::validation);
    }
    auto options = gateway.options();
    // A source of only spaces counts as no source, so the client connects unbound and becomes
    // active.
    options.sourceIp = "  ";
    DoipClient unbound(options, {});
    runSync(unbound.connect());
    EXPECT_TRUE(unbound.isActive());
}

TEST(DoipFraming, receivePathAcceptsAndRefusesHeaders) {
    const QByteArray megabyte(1'048'576, '\x5A');
    struct Case {
        const char* name;
        QByteArray bytes;  // sent instead of the routing answer
        const char* error; // nullptr: routing becomes active
    };
    // The header-only case declares length 00 10 00 01, that is 1048577, one over the limit, and
    // fails before any payload arrives; a full megabyte frame of unknown type 0x4242 is read and
    // skipped before the routing answer.
    const Case cases[] = {
        {"version 2 with inverse FD", routingAnswer(), nullptr},
        {"version 3 on a version-2 client", routingAnswer(0x10, 3), nullptr},
        {"mismatched inverse", hex("02 FC 00 06 00 00 00 09 0E 80 10 59 10 00 00 00 00"),
         "DoipException: Invalid DoIP version/inverse header."},
        {"version 1", hex("01 FE 00 06 00 00 00 00"), "DoipException: Invalid DoIP version/inverse header."},
        {"exactly the payload limit", frame(0x4242, megabyte) + routingAnswer(), nullptr},
        {"one byte over the limit, header only", hex("02 FD 42 42 00 10 00 01"),
         "DoipException: Declared DoIP payload 1048577 exceeds 1048576-byte safety limit."},
        {"several frames in one chunk",
         frame(0x0007, {}) + frame(0x4242, hex("01")) + frame(0x4343, {}) + routingAnswer(), nullptr},
        {"alive check with a payload", frame(0x0007, hex("00")), "DoipException: Malformed alive-check request."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DoipGatewaySimulator gateway;
        // Each case uses a fresh gateway whose only routing reply is the case's bytes.
        answerRoutingWith(gateway, c.bytes);
        CapturingLog log;
        DoipClient client(gateway.options(), log.sink());
        const std::string error = runSyncError(client.connect(), 5s);
        if (c.error) {
            EXPECT_EQ(error, c.error);
            EXPECT_FALSE(client.isActive());
            // A framing error closes the transport while routing is awaited, so the phase stays
            // routing and the log shows TRANSPORT CLOSED with the same text.
            EXPECT_EQ(client.startupPhase(), DoipStartupPhase::routing);
            EXPECT_TRUE(log.contains(std::string("TRANSPORT CLOSED: ") + c.error)) << log.joined();
        } else {
            EXPECT_EQ(error, "<no error>");
            EXPECT_TRUE(client.isActive());
            EXPECT_EQ(client.routingGateway(), 0x1059);
        }
    }
}

TEST(DoipFraming, framesSplitByteByByteAreAssembled) {
    DoipGatewaySimulator gateway;
    // Each byte of the 17-byte routing answer, 8 header plus 9 payload, is written on its own, and
    // the client must rebuild the frame across chunks.
    gateway.setChunking(sim::SimChunking::byteByByte);
    CapturingLog log;
    DoipClient client(gateway.options(), log.sink());
    runSync(client.connect(), 5s);
    EXPECT_TRUE(client.isActive());
    int chunks = 0;
    for (const auto& line : log.lines()) {
        chunks += line.find("TCP RX chunk ") != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(chunks, 10) << log.joined(); // TCP may merge a few of the 17 writes
    EXPECT_TRUE(log.contains("DoIP RX type=0006 payload=0E 80 10 59 10 00 00 00 00")) << log.joined();
}

TEST(DoipFraming, packedFramesAreHandledInOrderAndAliveChecksAnsweredInline) {
    DoipGatewaySimulator gateway;
    // An alive check and an unknown frame arrive ahead of the routing answer, all in one write.
    answerRoutingWith(gateway, frame(0x0007, {}) + frame(0x4242, hex("01")) + routingAnswer());
    CapturingLog log;
    DoipClient client(gateway.options(), log.sink());
    runSync(client.connect(), 5s);
    ASSERT_TRUE(client.isActive());
    // The alive-check response, type 0008, carries the tester address 0E 80 as its payload.
    ASSERT_TRUE(waitUntil([&] { return gateway.receivedOfType(0x0008) == 1; }));
    for (const auto& received : gateway.received()) {
        if (received.type == 0x0008) {
            EXPECT_EQ(received.payload, hex("0E 80"));
        }
    }
    const auto& lines = log.lines();
    const auto position = [&](const std::string& text) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    // The alive check is answered before the routing response is handled, that is, inline while
    // the routing wait goes on.
    EXPECT_LT(position("DoIP RX type=0007"), position("TCP TX 02 FD 00 08 00 00 00 02 0E 80"));
    EXPECT_LT(position("TCP TX 02 FD 00 08"), position("Routing response gateway=1059 code=10"));
    // The frame the wait ignored is counted, and the count written when the wait ends.
    EXPECT_LT(position("Routing response gateway=1059 code=10"),
              position("Not logged one by one: ignored type=4242 count=1."));
    // A frame ignored during a wait never gets an RX line of its own, only its count.
    EXPECT_EQ(position("DoIP RX type=4242"), -1);
}

/// The numbers of every "<what> count=N" in the log, summed.
int loggedCount(const CapturingLog& log, const std::string& what) {
    // std::stoi reads the digits after count= and stops at the first non-digit, so count=3. adds
    // 3; searching again from at + 1 finds more keys on the same line.
    const std::string key = what + " count=";
    int total = 0;
    for (const auto& line : log.lines()) {
        for (auto at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
            total += std::stoi(line.substr(at + key.size()));
        }
    }
    return total;
}

std::size_t loggedBytes(const CapturingLog& log) {
    std::size_t bytes = 0;
    for (const auto& line : log.lines()) {
        // Plus one for the newline each line would take in a joined log.
        bytes += line.size() + 1;
    }
    return bytes;
}

constexpr std::uint16_t kEcu = 0x1A01;

TEST(DoipFraming, framesNoReadTakesAreBoundedByBytesAndCountedByTheNextRead) {
    struct Case {
        int count;
        qsizetype payloadSize;
        bool fails;
    };
    // Waiting frames may hold four of the largest frames together, however many small ones that is.
    const Case cases[] = {{256, 1, false}, {1000, 0, false}, {4, 1'048'576, false}, {5, 1'048'576, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " frames of " + std::to_string(c.payloadSize) + " bytes");
        const QByteArray payload(c.payloadSize, static_cast<char>(0xAB));
        DoipGatewaySimulator gateway;
        gateway.addEcu(kEcu);
        QByteArray flood;
        for (int i = 0; i < c.count; ++i) {
            flood += frame(0x4242, payload);
        }
        // The flood comes right after routing becomes active, with no read pending, so it can only
        // wait in the unsolicited queue.
        gateway.afterRouting([flood](DoipSimPeer& peer) { peer.sendRaw(flood); });
        CapturingLog log;
        DoipClient client(gateway.options(), log.sink());
        runSync(client.connect(), 5s);
        // Over the limit, the transport closes by itself, with no read to trigger it.
        if (c.fails) {
            ASSERT_TRUE(waitUntil([&] {
                return log.contains("TRANSPORT CLOSED: DoipException: Unsolicited frame queue limit exceeded.");
            })) << log.joined();
            EXPECT_FALSE(client.isActive());
            continue;
        }
        // The next read drops the frames received before it is sent (and ignores any that were
        // still on their way) and says how many there were; the answer follows them.
        const auto result = runSync(client.readDid(kEcu, 0xF190), 5s);
        // The simulator's answer, with NRC 0x31, still comes through after the dropped frames.
        EXPECT_EQ(result.nrc, 0x31);
        // The logged counts add up to every flooded frame, and no frame is logged on its own.
        EXPECT_EQ(loggedCount(log, "type=4242"), c.count) << log.joined();
        EXPECT_TRUE(client.isActive());
        EXPECT_FALSE(log.contains("DoIP RX type=4242"));
        // No single line reaches 4000 characters, so frames are not dumped in bulk either.
        for (const auto& line : log.lines()) {
            EXPECT_LT(line.size(), 4000u) << line.substr(0, 80);
        }
        // The whole log stays under 16 KiB, however many frames were flooded.
        EXPECT_LT(loggedBytes(log), 16'384u);
    }
}

TEST(DoipFraming, aFloodDuringAReadEndsAtItsDeadlineAndIsLoggedAsCounts) {
    struct Case {
        const char* name;
        std::uint16_t type;
        const char* counted; // what the log counts the flood's frames as
    };
    const Case cases[] = {
        {"frames of an unknown type", 0x4242, "ignored type=4242"},
        {"another ECU's answers", 0x8001, "ignored type=8001 source=2000"},
        {"alive checks", 0x0007, "alive checks answered"},
    };
    // 100000 frames per request; the 500 ms deadline may end the read before all of them are read,
    // so counts are bounded only from above.
    constexpr int kFrames = 100'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the 0x8001 case has a payload: source 20 00 and target 0E 80, an answer from an
        // address other than kEcu, which the log counts as source=2000.
        const QByteArray payload = c.type == 0x8001 ? hex("20 00 0E 80 62 F1 90 00") : QByteArray();
        QByteArray flood;
        for (int i = 0; i < kFrames; ++i) {
            flood += frame(c.type, payload);
        }
        DoipGatewaySimulator gateway;
        gateway.addEcu(kEcu);
        // The flood and never an answer: only the read's deadline ends it.
        gateway.onRequest([flood](DoipSimPeer& peer, sim::DoipMessageAddresses, const QByteArray&) {
            peer.sendRaw(flood);
            return true;
        });
        CapturingLog log;
        DoipClient client(gateway.options(), log.sink());
        runSync(client.connect(), 5s);
        // The deadline is a total: frames that keep arriving during the read do not push it back.
        EXPECT_EQ(runSyncError(client.readDid(kEcu, 0xF190, 500ms), 10s),
                  "TimeoutException after 0:00:00.500000: DoIP total response deadline expired.");
        // Every frame that arrived before the deadline is counted, none logged one by one.
        const int counted = loggedCount(log, c.counted);
        EXPECT_GT(counted, 0) << log.joined().substr(0, 4000);
        EXPECT_LE(counted, kFrames);
        int loggedOneByOne = 0;
        for (const auto& line : log.lines()) {
            loggedOneByOne += line.find("DoIP RX type=" + hex16(c.type)) != std::string::npos ? 1 : 0;
        }
        EXPECT_LE(loggedOneByOne, 2); // an alive check is written out once a period

        // 32 KiB bounds the log for the whole 500 ms flood.
        EXPECT_LT(loggedBytes(log), 32'768u) << log.joined().substr(0, 4000);
    }
}

TEST(DoipRouting, answerCodesAndMalformedAnswers) {
    struct Case {
        const char* name;
        std::function<void(DoipGatewaySimulator&)> setup;
        const char* error; // nullptr: active
    };
    // Code 0x10 accepts, and any other code is refused with its name and the code in unpadded hex,
    // for example 0x8 and 0xf for reserved codes and 0xe0 as an OEM response. A 9-byte payload is
    // the minimum: 8 bytes is malformed, while 13, the 9 plus four OEM bytes, is accepted.
    const Case cases[] = {
        {"accepted", [](auto&) {}, nullptr},
        {"accepted with OEM bytes", [](auto& g) { g.setRoutingPayloadSize(13); }, nullptr},
        {"unknown tester", [](auto& g) { g.setRoutingCode(0x00); }, "Routing denied: unknown tester (0x0)."},
        {"no free sockets", [](auto& g) { g.setRoutingCode(0x01); }, "Routing denied: no free sockets (0x1)."},
        {"mismatch", [](auto& g) { g.setRoutingCode(0x02); }, "Routing denied: tester/socket mismatch (0x2)."},
        {"elsewhere", [](auto& g) { g.setRoutingCode(0x03); }, "Routing denied: tester active elsewhere (0x3)."},
        {"authentication", [](auto& g) { g.setRoutingCode(0x04); }, "Routing denied: authentication required (0x4)."},
        {"rejected", [](auto& g) { g.setRoutingCode(0x05); }, "Routing denied: confirmation rejected (0x5)."},
        {"type", [](auto& g) { g.setRoutingCode(0x06); }, "Routing denied: activation type unsupported (0x6)."},
        {"TLS", [](auto& g) { g.setRoutingCode(0x07); }, "Routing denied: TLS required (0x7)."},
        {"confirmation", [](auto& g) { g.setRoutingCode(0x11); },
         "Routing denied: confirmation required; routing not active (0x11)."},
        {"OEM", [](auto& g) { g.setRoutingCode(0x23); }, "Routing denied: OEM response (0x23)."},
        {"reserved", [](auto& g) { g.setRoutingCode(0x08); }, "Routing denied: reserved code (0x8)."},
        {"last reserved", [](auto& g) { g.setRoutingCode(0x0F); }, "Routing denied: reserved code (0xf)."},
        {"vehicle-manufacturer", [](auto& g) { g.setRoutingCode(0xE0); }, "Routing denied: OEM response (0xe0)."},
        {"short answer", [](auto& g) { g.setRoutingPayloadSize(8); }, "Malformed routing activation response."},
        {"other tester", [](auto& g) { g.setRoutingTester(0x0E81); },
         "Routing response is addressed to a different tester."},
        {"generic NACK", [](auto& g) { answerRoutingWith(g, frame(0x0000, hex("02"))); }, "DoIP generic NACK: 02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DoipGatewaySimulator gateway;
        c.setup(gateway);
        CapturingLog log;
        DoipClient client(gateway.options(), log.sink());
        const std::string error = runSyncError(client.connect(), 5s);
        if (c.error) {
            EXPECT_EQ(error, std::string("DoipException: ") + c.error);
            // Every refusal is reported in the routing phase, with the client left inactive.
            EXPECT_EQ(client.startupPhase(), DoipStartupPhase::routing);
            EXPECT_FALSE(client.isActive());
        } else {
            EXPECT_EQ(error, "<no error>");
            EXPECT_EQ(client.startupPhase(), DoipStartupPhase::active);
            EXPECT_EQ(client.routingGateway(), 0x1059);
            EXPECT_TRUE(log.contains("Routing response gateway=1059 code=10")) << log.joined();
        }
    }
}

TEST(DoipRouting, aGatewayThatRefusesTheProtocolVersionSaysSo) {
    DoipGatewaySimulator gateway; // accepts version 2 only
    auto options = gateway.options();
    options.protocolVersion = 3;
    DoipClient client(options, {});
    // The message spells out generic NACK code 00 as the gateway refusing protocol version 3.
    EXPECT_EQ(runSyncError(client.connect(), 5s),
              "DoipException: DoIP generic NACK: 00 (incorrect pattern format: the gateway refused DoIP protocol "
              "version 3)");
    EXPECT_FALSE(client.isActive());
}

TEST(DoipRouting, routingRequestCarriesTesterTypeAndOemBytes) {
    DoipGatewaySimulator gateway;
    auto options = gateway.options();
    options.activationType = 0xE0;
    options.activationOemBytes = {1, 2, 3, 0xFF};
    DoipClient client(options, {});
    runSync(client.connect(), 5s);
    ASSERT_EQ(gateway.receivedOfType(0x0005), 1);
    // Routing request payload: tester 0E 80, activation type E0, four zero bytes, then the OEM
    // bytes 01 02 03 FF.
    EXPECT_EQ(gateway.received().front().payload, hex("0E 80 E0 00 00 00 00 01 02 03 FF"));
}

TEST(DoipRouting, oneDeadlineThatOtherFramesNeverExtend) {
    DoipGatewaySimulator gateway;
    gateway.setAnswerRouting(false);
    gateway.onRoutingRequest([](DoipSimPeer& peer) {
        // Parented to the peer, the timer stops with it; meanwhile it sends an unknown 0x4242
        // frame every 10 ms.
        auto* timer = new QTimer(&peer);
        QObject::connect(timer, &QTimer::timeout, &peer, [&peer] { peer.sendFrame(0x4242, {}); });
        timer->start(10);
    });
    auto options = gateway.options();
    options.responseTimeout = 200ms;
    CapturingLog log;
    DoipClient client(options, log.sink());
    const std::string error = runSyncError(client.connect(), 3s);
    // Frames arriving every 10 ms do not restart the wait; it ends at 200 ms as one total
    // deadline.
    EXPECT_EQ(error, "TimeoutException after 0:00:00.200000: DoIP total response deadline expired.");
    EXPECT_TRUE(log.contains("Not logged one by one: ignored type=4242 count=")) << log.joined();
    EXPECT_EQ(client.startupPhase(), DoipStartupPhase::routing);
}

TEST(DoipRouting, secondConnectAndValidationFailureLeaveTheClientAsItIs) {
    DoipGatewaySimulator gateway;
    CapturingLog log;
    DoipClient client(gateway.options(), log.sink());
    runSync(client.connect(), 5s);
    // The refused second connect must add no log lines and open no second connection.
    const auto lines = log.lines().size();
    EXPECT_EQ(runSyncError(client.connect()), "DoipException: Client already connected or connecting.");
    EXPECT_TRUE(client.isActive());
    EXPECT_EQ(log.lines().size(), lines);
    EXPECT_EQ(gateway.connections(), 1);

    // A connect still running refuses a second one too.
    gateway.setAnswerRouting(false);
    DoipClient pending(gateway.options(), {});
    // The silent gateway keeps the first connect open, so the second call overlaps it.
    auto first = pending.connect();
    EXPECT_EQ(runSyncError(pending.connect()), "DoipException: Client already connected or connecting.");
    ASSERT_TRUE(waitUntil([&] { return pending.startupPhase() == DoipStartupPhase::routing; }));
    // Cancel ends the held connect with the user-cancel error.
    pending.cancel();
    EXPECT_EQ(runSyncError(std::move(first)), "DoipException: Cancelled by user.");
}

TEST(DoipFinality, cancelWakesTheWaiterAndTheFirstFailureStays) {
    DoipGatewaySimulator gateway;
    gateway.setAnswerRouting(false);
    CapturingLog log;
    DoipClient client(gateway.options(), log.sink());
    auto connecting = client.connect();
    ASSERT_TRUE(waitUntil([&] { return client.startupPhase() == DoipStartupPhase::routing; }));
    // Cancelling while routing is awaited fails the pending connect at once, and startupPhase()
    // keeps routing, the phase it stopped in.
    client.cancel();
    EXPECT_FALSE(client.isActive());
    EXPECT_EQ(runSyncError(std::move(connecting)), "DoipException: Cancelled by user.");
    EXPECT_EQ(client.startupPhase(), DoipStartupPhase::routing);

    // Closing after the cancel writes a second TRANSPORT CLOSED line, Client closed, next to the
    // first failure's line.
    runSync(client.close());
    EXPECT_TRUE(log.contains("TRANSPORT CLOSED: DoipException: Cancelled by user.")) << log.joined();
    EXPECT_TRUE(log.contains("TRANSPORT CLOSED: DoipException: Client closed.")) << log.joined();

    // A closed client may connect again: the failure and the buffers start afresh.
    gateway.setAnswerRouting(true);
    runSync(client.connect(), 5s);
    EXPECT_TRUE(client.isActive());
}

TEST(DoipFinality, transportFailuresWhileWaitingAreFinal) {
    struct Case {
        const char* name;
        std::function<void(DoipSimPeer&)> act;
        const char* error;
    };
    const Case cases[] = {
        {"vehicle closes", [](DoipSimPeer& peer) { peer.closeAbruptly(); },
         "DoipException: Vehicle closed TCP connection."},
        {"bad header", [](DoipSimPeer& peer) { peer.sendRaw(hex("00 00 00 00 00 00 00 00")); },
         "DoipException: Invalid DoIP version/inverse header."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DoipGatewaySimulator gateway;
        gateway.setAnswerRouting(false);
        const auto act = c.act;
        // The action runs 20 ms after the routing request, while the client already waits for the
        // answer.
        gateway.onRoutingRequest(
            [act](DoipSimPeer& peer) { QTimer::singleShot(20, &peer, [&peer, act] { act(peer); }); });
        CapturingLog log;
        DoipClient client(gateway.options(), log.sink());
        EXPECT_EQ(runSyncError(client.connect()), c.error);
        EXPECT_FALSE(client.isActive());
        EXPECT_TRUE(log.contains(std::string("TRANSPORT CLOSED: ") + c.error)) << log.joined();
        // Closing after a transport failure completes and leaves the client inactive.
        runSync(client.close());
        EXPECT_FALSE(client.isActive());
    }
}

TEST(DoipFinality, refusedTcpConnectionFailsInPhaseTcp) {
    // Port of a simulator that is destroyed right away, so the connect below targets a port
    // nothing listens on.
    quint16 closedPort = 0;
    {
        DoipGatewaySimulator gone;
        closedPort = gone.port();
    }
    DoipGatewaySimulator gateway;
    auto options = gateway.options();
    options.tcpPort = closedPort;
    CapturingLog log;
    DoipClient client(options, log.sink());
    EXPECT_THAT(runSyncError(client.connect(), 3s), HasSubstr("SocketException: "));
    // A refused TCP connect leaves the phase at tcp; the log still shows the attempt with source,
    // target and TLS flag.
    EXPECT_EQ(client.startupPhase(), DoipStartupPhase::tcp);
    EXPECT_TRUE(
        log.contains("TCP connect source=127.0.0.1 target=127.0.0.1:" + std::to_string(closedPort) + "; TLS=false"))
        << log.joined();
}

TEST(DoipFinality, destroyingTheClientWhileConnectWaitsTouchesNothing) {
    {
        DoipGatewaySimulator gateway;
        gateway.setAnswerRouting(false);
        // Created with new so it can be deleted while its connect() task is still pending.
        auto* client = new DoipClient(gateway.options(), {});
        auto connecting = client->connect();
        ASSERT_TRUE(waitUntil([&] { return client->startupPhase() == DoipStartupPhase::routing; }));
        delete client;
        // The task outlives its client and settles with Client closed.
        EXPECT_EQ(runSyncError(std::move(connecting)), "DoipException: Client closed.");
    }
    {
        // Destroyed while an awaited step outside the client (the pin binding) still runs.
        const auto certificate = test::makeSelfSignedCertificate("gateway");
        sim::DoipGatewaySimulator gateway({certificate.certificatePem, certificate.privateKeyPem});
        // This policy's step is held until release() below, so the delete happens while that step
        // is still awaited.
        const auto policy = std::make_shared<test::FakeTlsPolicy>(std::make_shared<test::FakeTlsBinding>(), false);
        auto* client = new DoipClient(gateway.options().withVehicleTls(policy), {});
        auto connecting = client->connect();
        delete client;
        policy->release();
        EXPECT_EQ(runSyncError(std::move(connecting)), "DoipException: Client closed.");
    }
    {
        // Cancelled while the binding runs: the connect stops before any socket is opened.
        const auto certificate = test::makeSelfSignedCertificate("gateway");
        sim::DoipGatewaySimulator gateway({certificate.certificatePem, certificate.privateKeyPem});
        const auto policy = std::make_shared<test::FakeTlsPolicy>(std::make_shared<test::FakeTlsBinding>(), false);
        DoipClient client(gateway.options().withVehicleTls(policy), {});
        auto connecting = client.connect();
        client.cancel();
        policy->release();
        // Cancelling while the binding runs fails with Connection cancelled, and the probe finds
        // no earlier connection at the gateway.
        EXPECT_EQ(runSyncError(std::move(connecting)), "DoipException: Connection cancelled.");
        const auto probePolicy = std::make_shared<test::FakeTlsPolicy>(std::make_shared<test::FakeTlsBinding>());
        EXPECT_EQ(connectionsBeforeProbe(gateway, gateway.options().withVehicleTls(probePolicy)), 0);
    }
}

class DoipTlsTest : public ::testing::Test {
protected:
    // Declared before gateway so it is built first; the gateway's initializer reads its PEM texts.
    test::TestCertificate certificate = test::makeSelfSignedCertificate("gateway");
    DoipGatewaySimulator gateway{sim::SimTlsIdentity{certificate.certificatePem, certificate.privateKeyPem}};
    // One binding shared by every policy that pinned() creates, so tests can read what it saw and
    // set how it answers.
    std::shared_ptr<test::FakeTlsBinding> binding = std::make_shared<test::FakeTlsBinding>();
    CapturingLog log;

    DoipConnectionOptions pinned() const {
        return gateway.options().withVehicleTls(std::make_shared<test::FakeTlsPolicy>(binding));
    }
};

TEST_F(DoipTlsTest, configuredAuthorityTrustsTheGateway) {
    auto options = gateway.options();
    // The gateway's own self-signed certificate is the only configured authority, so ordinary
    // verification accepts it.
    options.securityContext = DoipSecurityContext{
        {QSslCertificate(QByteArray::fromStdString(certificate.certificatePem), QSsl::Pem)}, {}, {}};
    DoipClient client(options, log.sink());
    runSync(client.connect(), 5s);
    EXPECT_TRUE(client.isActive());
    ASSERT_TRUE(client.peerCertificate().has_value());
    EXPECT_EQ(client.peerCertificate()->der, certificate.certificateDer);
    // The log names the trust path that accepted the certificate.
    EXPECT_TRUE(log.contains("TLS established; trust=configured certificate authorities.")) << log.joined();
    EXPECT_TRUE(log.contains("TCP connected local=127.0.0.1:")) << log.joined();
}

TEST_F(DoipTlsTest, untrustedGatewayWithoutBindingFailsInPhaseTls) {
    DoipClient client(gateway.options(), log.sink());
    // With neither an authority nor a binding, the self-signed certificate fails the handshake, in
    // the tls phase.
    EXPECT_THAT(runSyncError(client.connect(), 5s), HasSubstr("HandshakeException: "));
    EXPECT_EQ(client.startupPhase(), DoipStartupPhase::tls);
}

TEST_F(DoipTlsTest, bindingDecidesOnTheUntrustedCertificate) {
    DoipClient client(pinned(), log.sink());
    runSync(client.connect(), 5s);
    EXPECT_TRUE(client.isActive());
    // The binding is shown the untrusted certificate in DER, then records that same certificate as
    // the verified peer.
    ASSERT_FALSE(binding->untrustedSeen.empty());
    EXPECT_EQ(binding->untrustedSeen.front(), certificate.certificateDer);
    EXPECT_EQ(binding->verifiedPeer, certificate.certificateDer);
    // The client exposes the binding it used, the same object the policy was built on.
    EXPECT_EQ(client.vehicleTlsBinding(), binding);
    EXPECT_TRUE(log.contains("TLS established; trust=vehicle VIN/gateway certificate policy.")) << log.joined();
}

TEST_F(DoipTlsTest, refusedCertificatesFailInPhaseTls) {
    struct Case {
        const char* name;
        bool accept;
        std::optional<std::string> verifyFailure;
        const char* error;
    };
    const Case cases[] = {
        {"refused by the trust callback", false, std::nullopt, "HandshakeException: "},
        {"refused by the peer check", true, "Vehicle TLS certificate changed or is outside its validity period.",
         "HandshakeException: Vehicle TLS certificate changed or is outside its validity period."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both fields are set in every case, so one case's settings do not carry over through the
        // shared binding.
        binding->acceptAnswer = c.accept;
        binding->verifyFailure = c.verifyFailure;
        DoipClient client(pinned(), log.sink());
        EXPECT_THAT(runSyncError(client.connect(), 5s), HasSubstr(c.error));
        EXPECT_EQ(client.startupPhase(), DoipStartupPhase::tls);
        EXPECT_FALSE(client.isActive());
    }
}

TEST_F(DoipTlsTest, pinPolicyRequiresTls) {
    auto options = pinned();
    options.useTls = false;
    DoipClient client(options, log.sink());
    // A certificate policy with TLS switched off is a validation error, raised before any
    // connection.
    EXPECT_EQ(runSyncError(client.connect()), "DoipException: Vehicle certificate policy requires TLS.");
    EXPECT_EQ(client.startupPhase(), DoipStartupPhase::validation);
}

TEST(DoipWorkerPath, pinnedLinkLocalVehicleUsesTheChannel) {
    auto binding = std::make_shared<test::FakeTlsBinding>();
    auto channel = std::make_shared<test::FakeTlsChannel>();
    // Reads the payload type at byte offset 2 of each written frame; on a routing request, type
    // 0005, the fake replies with an accepting routing response.
    channel->onAdd = [](test::FakeTlsChannel& self, QByteArray bytes) {
        if (doipU16(bytes, 2) == 0x0005) {
            self.handlers.onData(routingAnswer());
        }
    };
    DoipConnectionOptions options;
    options.vehicleIp = "169.254.10.2";
    options.testerAddress = 0x0E80;
    options.useTls = true;
    // A link-local vehicle with TLS, a pinning policy and allowWorkerTls connects through the
    // channel that tlsChannelFactory returns; connectedHost shows that the default port 13400 was
    // used.
    options.allowWorkerTls = true;
    options.connectTimeout = 1s;
    options.responseTimeout = 1s;
    options.tlsChannelFactory = [channel] { return channel; };
    CapturingLog log;
    DoipClient client(options.withVehicleTls(std::make_shared<test::FakeTlsPolicy>(binding)), log.sink());
    runSync(client.connect());
    EXPECT_TRUE(client.isActive());
    EXPECT_EQ(channel->connectedHost, "169.254.10.2:13400");
    EXPECT_EQ(binding->verifiedPeer, QByteArray("pinned"));
    EXPECT_TRUE(log.contains("fake channel ready")) << log.joined();

    // A failure of the channel after it was ready closes the transport.
    channel->handlers.onError(std::make_exception_ptr(SocketError("Vehicle closed the TLS connection.")));
    // Calling the fake's stored error handler stands in for the vehicle closing the TLS link; the
    // transport closes and the channel is destroyed.
    EXPECT_FALSE(client.isActive());
    EXPECT_TRUE(channel->destroyed);
    EXPECT_TRUE(log.contains("TRANSPORT CLOSED: SocketException: Vehicle closed the TLS connection."));

    // Without a factory, the same options fail in the tls phase with a handshake error that names
    // the missing transport.
    options.tlsChannelFactory = {};
    DoipClient missing(options.withVehicleTls(std::make_shared<test::FakeTlsPolicy>(binding)), {});
    EXPECT_EQ(runSyncError(missing.connect()),
              "HandshakeException: The bundled vehicle TLS transport is missing. Reinstall the complete Kelvara app "
              "folder.");
    EXPECT_EQ(missing.startupPhase(), DoipStartupPhase::tls);
}

} // namespace
} // namespace kelvara

namespace kelvara {
namespace {

TEST(DoipSimulatorScenario, shippedVolvoScenarioServesRouting) {
    // The scenario file shipped under assets/sim in the source tree, found through
    // KELVARA_SOURCE_DIR.
    const auto path = std::filesystem::path(KELVARA_SOURCE_DIR) / "assets/sim/volvo_cma.json";
    sim::DoipGatewaySimulator gateway;
    gateway.loadScenario(parseJson(readFile(path), "scenario"));
    DoipClient client(gateway.options(), {});
    test::runSync(client.connect(), std::chrono::seconds(5));
    // The loaded scenario sets the routing gateway the client reports, 0x1001, in place of the
    // simulator's default 0x1059.
    EXPECT_EQ(client.routingGateway(), 0x1001);
}

} // namespace
} // namespace kelvara
