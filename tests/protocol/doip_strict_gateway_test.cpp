// The simulator as a strict gateway, seen from raw loopback sockets: what it refuses and how.
#include "core/error.h"
#include "core/hex.h"
#include "core/json.h"
#include "protocol/doip/doip_client.h"
#include "protocol/doip/doip_frame.h"
#include "protocol/doip_test_frames.h"
#include "sim/doip_gateway_simulator.h"
#include "sim/doip_identification_responder.h"
#include "kit/hex_text.h"
#include "kit/run_sync.h"
#include "kit/thrown_text.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QUdpSocket>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using sim::DoipGatewaySimulator;
using sim::DoipIdentificationResponder;

using test::kSimBattery;
using test::kSimGateway;
using test::kSimTester;

using test::frame;
using test::hex;

// The payload is the tester address, one activation type byte and four zero reserved bytes, seven
// bytes in all. For example, routingRequest(0x0E81) carries "0E 81 00 00 00 00 00" as payload type
// 0x0005.
QByteArray routingRequest(std::uint16_t tester, std::uint8_t activationType = 0) {
    QByteArray payload;
    appendU16(payload, tester);
    payload.append(static_cast<char>(activationType));
    payload.append(4, '\0');
    return frame(0x0005, payload);
}

// The payload is the tester, then kSimGateway as the responder, the response code and four zero
// reserved bytes, nine bytes in all. The tests compare whole frames against it, so every byte must
// match the gateway's answer.
QByteArray routingResponse(std::uint16_t tester, std::uint8_t code) {
    QByteArray payload;
    appendU16(payload, tester);
    appendU16(payload, kSimGateway);
    payload.append(static_cast<char>(code));
    payload.append(4, '\0');
    return frame(0x0006, payload);
}

// Source comes before target, and the rest follows unchanged. Diagnostic messages (0x8001), their
// acknowledgement (0x8002) and their negative acknowledgement (0x8003) all share this layout.
QByteArray addressed(std::uint16_t type, std::uint16_t source, std::uint16_t target, const QByteArray& rest) {
    QByteArray payload;
    appendU16(payload, source);
    appendU16(payload, target);
    return frame(type, payload + rest);
}

QByteArray diagnostic(std::uint16_t source, std::uint16_t target, const QByteArray& uds) {
    return addressed(0x8001, source, target, uds);
}

// The addresses are swapped relative to the request: the ECU is the source and the tester is the
// target. A single code byte follows.
QByteArray diagnosticNack(std::uint16_t ecu, std::uint16_t tester, std::uint8_t code) {
    return addressed(0x8003, ecu, tester, QByteArray(1, static_cast<char>(code)));
}

// Only one code byte and no addresses, since the refusal is of the header or framing rather than
// of an addressed message.
QByteArray genericNack(std::uint8_t code) {
    return frame(0x0000, QByteArray(1, static_cast<char>(code)));
}

/// Runs the event loop until `done` holds or two seconds pass; returns `done()`.
bool waitFor(const std::function<bool()>& done) {
    // Each round processes events for at most 5 ms, so the condition is checked often within the
    // 2000 ms limit. done() is evaluated once more at the end, so a condition met during the last
    // round still counts.
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done() && elapsed.elapsed() < 2000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return done();
}

/// A tester on a bare TCP socket: sends bytes as they stand and collects whole frames.
class RawTester {
public:
    explicit RawTester(quint16 port) {
        // The readyRead hookup comes before connectToHost, so bytes that arrive early are still
        // collected.
        QObject::connect(&m_socket, &QIODevice::readyRead, [this] { collect(); });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros can only be used in
        // functions returning void, not in constructors.
        EXPECT_TRUE(waitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }));
    }

    // QTcpSocket buffers the write. The bytes actually leave while the event loop runs, which in
    // practice means inside a later waitFor.
    void send(const QByteArray& bytes) { m_socket.write(bytes); }
    /// Answers every alive check at once as `tester`, the way a live client does.
    void answerAliveChecks(std::uint16_t tester) { m_aliveTester = tester; }

    /// The next whole frame, or "" when the gateway closed or sent nothing in time.
    QByteArray nextFrame() {
        // Returns as soon as a frame is queued or the socket closes. If two seconds pass with
        // neither, an empty array comes back, which never equals an expected frame.
        waitFor([this] { return !m_frames.empty() || closed(); });
        if (m_frames.empty()) {
            return {};
        }
        QByteArray next = m_frames.front();
        m_frames.pop_front();
        return next;
    }
    bool closed() const { return m_socket.state() == QAbstractSocket::UnconnectedState; }
    bool waitClosed() {
        return waitFor([this] { return closed(); });
    }
    void activate(std::uint16_t tester = kSimTester) {
        send(routingRequest(tester));
        // ASSERT_EQ here only returns from activate, not from the calling test, so a failed
        // activation is reported while the test body keeps running.
        ASSERT_EQ(hexBytes(nextFrame()), hexBytes(routingResponse(tester, 0x10)));
    }

private:
    void collect() {
        m_buffer.append(m_socket.readAll());
        // Frames can arrive split or joined, so the buffer is cut into whole frames, and any
        // incomplete tail stays until the next readyRead.
        while (m_buffer.size() >= kDoipHeaderSize) {
            // The payload length is a 32-bit big-endian value at bytes 4 to 7, read as two 16-bit
            // halves. For example, "00 00 00 07" gives 7, so the whole frame is kDoipHeaderSize +
            // 7 bytes.
            const auto length = (static_cast<qsizetype>(doipU16(m_buffer, 4)) << 16) | doipU16(m_buffer, 6);
            if (m_buffer.size() < kDoipHeaderSize + length) {
                return;
            }
            QByteArray whole = m_buffer.left(kDoipHeaderSize + length);
            m_buffer.remove(0, whole.size());
            // Alive check requests (type 0x0007 at offset 2) get an automatic 0x0008 reply with
            // the chosen tester address and are never queued, so nextFrame never returns them.
            // Without answerAliveChecks they are queued like any other frame.
            if (m_aliveTester && doipU16(whole, 2) == 0x0007) {
                QByteArray answer;
                appendU16(answer, *m_aliveTester);
                send(frame(0x0008, answer));
                continue;
            }
            m_frames.push_back(whole);
        }
    }

    QTcpSocket m_socket;
    QByteArray m_buffer;
    std::deque<QByteArray> m_frames;
    std::optional<std::uint16_t> m_aliveTester;
};

TEST(DoipStrictGateway, refusesWhatARealGatewayRefuses) {
    const QByteArray read = hex("22 F1 90");
    // 4097 one-valued bytes of UDS data, so the whole diagnostic payload is 4101 bytes once the
    // two addresses are added.
    const QByteArray tooLarge(4097, '\x11');
    struct Case {
        const char* name;
        // Loaded before the tester connects, so the gateway already applies these rules to the
        // first frame.
        const char* scenario; // loaded before the tester connects
        bool activateFirst;
        QByteArray sent;
        QByteArray answer;
        // When false, the case goes on to send a routing request to show that the connection
        // survived and that the framing is still in step.
        bool closes; // false: the connection goes on, shown by a routing request answered afterwards
    };
    // Cases are grouped by the check that rejects them: header, routing activation, then
    // diagnostic messages. In "wrong inverse version" the version byte is 02 but the next byte is
    // FC instead of its inverse FD.
    const Case cases[] = {
        // Generic header.
        {"wrong inverse version", "{}", false, hex("02 FC 00 05 00 00 00 07 0E 80 00 00 00 00 00"), genericNack(0x00),
         true},
        {"version 1", "{}", false, frame(0x0005, hex("0E 80 00 00 00 00 00"), 1), genericNack(0x00), true},
        {"version 3 on a version-2 gateway", "{}", false, frame(0x0005, hex("0E 80 00 00 00 00 00"), 3),
         genericNack(0x00), true},
        {"unknown payload type", "{}", false, frame(0x4242, hex("01 02")), genericNack(0x01), false},
        {"identification request over TCP", "{}", false, frame(0x0001, {}), genericNack(0x01), false},
        {"alive check request from the tester", "{}", true, frame(0x0007, {}), genericNack(0x01), false},
        {"message above the largest the gateway takes", "{}", true, diagnostic(kSimTester, kSimBattery, tooLarge),
         genericNack(0x02), false},
        {"message above the free memory", R"({"limits":{"maxDataSize":4096,"freeMemory":64}})", true,
         diagnostic(kSimTester, kSimBattery, QByteArray(100, '\x22')), genericNack(0x03), false},
        {"routing request of 2 bytes", "{}", false, frame(0x0005, hex("0E 80")), genericNack(0x04), true},
        {"routing request of 9 bytes", "{}", false, frame(0x0005, hex("0E 80 00 00 00 00 00 00 00")), genericNack(0x04),
         true},
        {"empty diagnostic message", "{}", true, diagnostic(kSimTester, kSimBattery, {}), genericNack(0x04), true},
        {"alive check response of 3 bytes", "{}", true, frame(0x0008, hex("0E 80 00")), genericNack(0x04), true},
        // Routing activation.
        {"tester 0x0000", "{}", false, routingRequest(0x0000), routingResponse(0x0000, 0x00), true},
        {"tester 0xFFFF", "{}", false, routingRequest(0xFFFF), routingResponse(0xFFFF, 0x00), true},
        {"tester 0xE400", "{}", false, routingRequest(0xE400), routingResponse(0xE400, 0x00), true},
        {"tester outside the scenario's range", R"({"routing":{"testerAddresses":["0E80","0E80"]}})", false,
         routingRequest(0x0E81), routingResponse(0x0E81, 0x00), true},
        {"activation type 0x42", "{}", false, routingRequest(kSimTester, 0x42), routingResponse(kSimTester, 0x06),
         true},
        {"OEM activation type the scenario does not list", "{}", false, routingRequest(kSimTester, 0xE1),
         routingResponse(kSimTester, 0x06), true},
        {"second tester on the same connection", "{}", true, routingRequest(0x0E81), routingResponse(0x0E81, 0x02),
         true},
        {"scenario refuses with a code of its own", R"({"routing":{"responseCode":"04"}})", false,
         routingRequest(kSimTester), routingResponse(kSimTester, 0x04), false},
        // Diagnostic messages.
        {"diagnostic message before routing", "{}", false, diagnostic(kSimTester, kSimBattery, read),
         diagnosticNack(kSimBattery, kSimTester, 0x02), true},
        {"diagnostic message from a source never activated", "{}", true, diagnostic(0x0E81, kSimBattery, read),
         diagnosticNack(kSimBattery, 0x0E81, 0x02), true},
        {"unknown target", "{}", true, diagnostic(kSimTester, 0x2222, read), diagnosticNack(0x2222, kSimTester, 0x03),
         false},
        {"unreachable ECU", R"({"ecus":[{"address":"1A02","reachable":false}]})", true,
         diagnostic(kSimTester, 0x1A02, read), diagnosticNack(0x1A02, kSimTester, 0x06), false},
        {"request above the ECU's buffer", R"({"limits":{"ecuBufferSize":2}})", true,
         diagnostic(kSimTester, kSimGateway, read), diagnosticNack(kSimGateway, kSimTester, 0x04), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh gateway and socket per case, so a closed connection or unread frame from one
        // case cannot leak into the next.
        DoipGatewaySimulator gateway;
        gateway.addEcu(kSimBattery);
        gateway.loadScenario(parseJson(c.scenario, "scenario"));
        RawTester tester(gateway.port());
        // Cases that need a registered tester, such as an oversized or empty diagnostic message,
        // activate first so the refusal under test is not the earlier "not activated" one.
        if (c.activateFirst) {
            tester.activate();
        }
        tester.send(c.sent);
        // Frames are compared as hex text, so a mismatch prints readable bytes.
        EXPECT_EQ(hexBytes(tester.nextFrame()), hexBytes(c.answer));
        if (c.closes) {
            EXPECT_TRUE(tester.waitClosed());
            continue;
        }
        // A refused payload is skipped whole: the next frame is read as a frame.
        gateway.setRoutingCode(0x10);
        tester.send(routingRequest(kSimTester));
        // A correct answer here shows the gateway skipped exactly the refused payload's declared
        // length and read the next bytes as a new header.
        EXPECT_EQ(hexBytes(tester.nextFrame()), hexBytes(routingResponse(kSimTester, 0x10)));
        EXPECT_FALSE(tester.closed());
    }
}

TEST(DoipStrictGateway, aRegisteredTesterKeepsItsPlaceWhileItAnswersAliveChecks) {
    struct Case {
        const char* name;
        int maxSockets;
        std::uint16_t secondTester;
        bool firstAnswers;
        std::uint8_t secondGets;
    };
    // secondGets follows from the case names. A live first tester keeps its address (0x03) or its
    // only place (0x01). A silent one loses it, and the second tester is activated with 0x10.
    const Case cases[] = {
        {"same tester, first alive", 2, kSimTester, true, 0x03},
        {"same tester, first silent", 2, kSimTester, false, 0x10},
        {"all places taken, first alive", 1, 0x0E81, true, 0x01},
        {"all places taken, first silent", 1, 0x0E81, false, 0x10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DoipGatewaySimulator gateway;
        // Setting maxSockets to 1 means the second connection can only be served by taking over
        // the first one's place.
        gateway.rules().maxSockets = c.maxSockets;
        // A check the first tester answers ends with its answer, however late a busy machine lets it
        // come; only a check left unanswered waits out its time.
        gateway.rules().timers.aliveCheck = c.firstAnswers ? 30s : 50ms;
        RawTester first(gateway.port());
        first.activate();
        if (c.firstAnswers) {
            first.answerAliveChecks(kSimTester);
        }
        // The second connection's routing request is what makes the gateway send an alive check to
        // the first.
        RawTester second(gateway.port());
        second.send(routingRequest(c.secondTester));
        EXPECT_EQ(hexBytes(second.nextFrame()), hexBytes(routingResponse(c.secondTester, c.secondGets)));
        if (c.firstAnswers) {
            // The refused second tester is also disconnected, while the first keeps its
            // connection.
            EXPECT_TRUE(second.waitClosed());
            EXPECT_FALSE(first.closed());
        } else {
            // The unanswered check stays in the first tester's queue, is read here, and is then
            // followed by the close.
            EXPECT_EQ(hexBytes(first.nextFrame()), hexBytes(frame(0x0007, {}))); // the check it left unanswered
            EXPECT_TRUE(first.waitClosed());
            EXPECT_FALSE(second.closed());
        }
    }
}

TEST(DoipStrictGateway, inactivityTimersCloseIdleConnections) {
    {
        // Connected but never activated.
        DoipGatewaySimulator gateway;
        // 30 ms initial inactivity with no activation sent, so the close comes from this timer
        // alone.
        gateway.loadScenario(parseJson(R"({"timers":{"initialInactivityMs":30}})", "scenario"));
        RawTester tester(gateway.port());
        EXPECT_TRUE(tester.waitClosed());
        // No routing request was ever received, so the close cannot have come from a refused
        // activation.
        EXPECT_EQ(gateway.receivedOfType(0x0005), 0);
    }
    {
        // Activated, then silent: the general timer ends it. The initial one only bounds the wait
        // for the activation, which a busy machine may delay.
        DoipGatewaySimulator gateway;
        // The initial timer is set large so that only the general timer can explain the close
        // after a successful activation.
        gateway.rules().timers.initialInactivity = 30s;
        gateway.rules().timers.generalInactivity = 60ms;
        RawTester tester(gateway.port());
        tester.activate();
        EXPECT_TRUE(tester.waitClosed());
    }
}

TEST(DoipStrictGateway, recordingStaysBoundedOverALongRun) {
    DoipGatewaySimulator gateway;
    // Only the last 64 received frames are kept, while the per-type counter still counts every
    // frame.
    gateway.setRecordLimit(64);
    gateway.respond(kSimBattery, hex("22 F1 90"), hex("62 F1 90 01"));
    DoipClient client(gateway.options(), {});
    // Each call gets its own 5 s limit, so a single stalled read fails the test instead of hanging
    // it.
    test::runSync(client.connect(), 5s);
    constexpr int kReads = 100'000;
    for (int i = 0; i < kReads; ++i) {
        const auto result = test::runSync(client.readDid(kSimBattery, 0xF190), 5s);
        // ASSERT stops at the first failing read, and the streamed index shows which of the 100000
        // reads it was.
        ASSERT_TRUE(result.positive) << i;
    }
    EXPECT_EQ(gateway.receivedOfType(0x8001), kReads);
    EXPECT_EQ(gateway.received().size(), 64u);
    // The newest record is the last read's payload: source address, target address and the UDS
    // bytes 22 F1 90.
    EXPECT_EQ(gateway.received().back().payload, hex("0E 80 1A 01 22 F1 90"));
}

TEST(DoipStrictGateway, readsOfSeveralDidsAreAnsweredAsAnEcuDoes) {
    // DID 0102 is listed twice, with the later entry marked absent. The cases that ask for it
    // expect it to be treated as unsupported, so the later entry is the one that counts.
    const char* ecu = R"({"address":"1A01","dids":[
        {"did":"F190","data":"41 42"}, {"did":"F18C","data":"43"}, {"did":"F1A0","nrc":"33"},
        {"did":"F187","nrc":"31"}, {"did":"0102","data":"99"}, {"did":"0102","absent":true}]})";
    struct Case {
        const char* name;
        const char* request;
        const char* answer;
        std::uint32_t ecuBufferSize;
    };
    // Worked limit case: the full answer "62 F1 90 41 42 F1 8C 43" is 8 bytes, one above
    // ecuBufferSize 7, so the reply becomes 7F 22 14. In "not whole DIDs" three bytes follow the
    // service byte, which is not a multiple of two.
    const Case cases[] = {
        {"two DIDs", "22 F1 90 F1 8C", "62 F1 90 41 42 F1 8C 43", 4092},
        {"in the order asked", "22 F1 8C F1 90", "62 F1 8C 43 F1 90 41 42", 4092},
        {"unsupported ones left out", "22 01 02 F1 90 F1 87 F1 99", "62 F1 90 41 42", 4092},
        {"none supported", "22 01 02 F1 87", "7F 22 31", 4092},
        {"one refused refuses all", "22 F1 90 F1 A0", "7F 22 33", 4092},
        {"answer above the ECU's limit", "22 F1 90 F1 8C", "7F 22 14", 7},
        {"not whole DIDs", "22 F1 90 F1", "7F 22 13", 4092},
        {"an absent DID alone", "22 01 02", "7F 22 31", 4092},
        {"one DID as before", "22 F1 90", "62 F1 90 41 42", 4092},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DoipGatewaySimulator gateway;
        gateway.loadScenario(parseJson(std::string(R"({"ecus":[)") + ecu + "]}", "scenario"));
        // Set after loadScenario, so it replaces any buffer size the scenario set.
        gateway.rules().ecuBufferSize = c.ecuBufferSize;
        RawTester tester(gateway.port());
        tester.activate();
        tester.send(diagnostic(kSimTester, kSimBattery, hex(c.request)));
        // The ECU first acknowledges with a 0x8002 message carrying code 00, and only then sends
        // the UDS answer as a 0x8001 message.
        EXPECT_EQ(hexBytes(tester.nextFrame()), hexBytes(addressed(0x8002, kSimBattery, kSimTester, hex("00"))));
        EXPECT_EQ(hexBytes(tester.nextFrame()), hexBytes(diagnostic(kSimBattery, kSimTester, hex(c.answer))));
    }
}

TEST(DoipStrictGateway, scenarioRulesAreCheckedWhenLoaded) {
    struct Case {
        const char* scenario;
        const char* error;
    };
    const Case cases[] = {
        {R"({"routing":{"testerAddresses":["0E00"]}})",
         "FormatException: Scenario member \"testerAddresses\" must hold the first and the last address."},
        {R"({"routing":{"activationTypes":["100"]}})",
         "FormatException: Scenario member \"activationTypes\" is not hexadecimal up to ff."},
        {R"({"routing":{"testerAddresses":["", "0FFF"]}})",
         "FormatException: Scenario member \"testerAddresses\" is empty."},
        {R"({"limits":{"maxDataSize":0}})",
         "FormatException: Scenario member \"maxDataSize\" must be a positive 32-bit integer."},
        {R"({"timers":{"aliveCheckMs":-5}})",
         "FormatException: Scenario member \"aliveCheckMs\" must be a positive 32-bit integer."},
        {R"({"protocolVersion":4})", "FormatException: Scenario member \"protocolVersion\" must be 2 or 3."},
        {R"({"acceptedVersions":[1]})", "FormatException: Scenario member \"acceptedVersions\" may hold only 2 and 3."},
        {R"({"ecus":[{"address":"1A01","dids":[{"did":"F190","absent":true,"data":"41"}]}]})",
         "FormatException: Scenario member \"absent\" leaves no room for \"data\" or \"nrc\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        DoipGatewaySimulator gateway;
        // The whole text is compared, including the exception type prefix, so any change to a
        // message wording fails here.
        EXPECT_EQ(test::thrownText([&] { gateway.loadScenario(parseJson(c.scenario, "scenario")); }), c.error);
    }
    DoipIdentificationResponder responder;
    // powerMode belongs to the identification responder, so it is checked there rather than on the
    // gateway.
    EXPECT_EQ(test::thrownText([&] { responder.loadScenario(parseJson(R"({"powerMode":"asleep"})", "scenario")); }),
              "FormatException: Scenario member \"powerMode\" must be \"ready\", \"notReady\" or \"notSupported\".");
}

/// A tester's UDP socket beside a responder for two entities of one vehicle.
class StrictIdentificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port, so tests always use responder.port() instead
        // of a fixed number.
        ASSERT_TRUE(responder.listen(QHostAddress::LocalHost, 0));
        responder.loadScenario(parseJson(R"({
            "vin": "YV1XZK9V0P2012345",
            "powerMode": "notReady",
            "identification": [
                {"logicalAddress": "1001", "eid": "00 1A 37 5C 20 01"},
                {"logicalAddress": "1A01", "eid": "00 1A 37 5C 20 02"}
            ]})",
                                         "scenario"));
        // Links the responder to this fixture's gateway, so the entity status answer reflects its
        // socket limit and open connections, as checked at the end of the second test.
        responder.reportGateway(&gateway);
        ASSERT_TRUE(socket.bind(QHostAddress::LocalHost, 0));
    }

    /// Sends `request` and returns the payload types and payloads that came back, in order, up
    /// to the answer of an entity status request sent right after it.
    std::vector<QByteArray> answersTo(const QByteArray& request) {
        socket.writeDatagram(request, QHostAddress::LocalHost, responder.port());
        // Requests that get no answer at all (an unknown VIN or EID) would give nothing to wait
        // for, so the 0x4002 reply to this status request marks the end of the answers.
        socket.writeDatagram(frame(0x4001, {}), QHostAddress::LocalHost, responder.port());
        std::vector<QByteArray> answers;
        waitFor([&] {
            while (socket.hasPendingDatagrams()) {
                answers.push_back(socket.receiveDatagram().data());
            }
            // The payload type is read at offset 2. If no 0x4002 arrives within two seconds,
            // whatever was collected is returned, and the marker check below does nothing.
            return !answers.empty() && doipU16(answers.back(), 2) == 0x4002;
        });
        if (!answers.empty()) {
            answers.pop_back(); // the status answer that marks the end
        }
        return answers;
    }

    static std::string logicalAddressOf(const QByteArray& response) {
        // The 17 bytes ahead of the logical address in the answer payload hold the VIN, the same
        // length as the scenario's VIN.
        return hex16(doipU16(response, kDoipHeaderSize + 17));
    }

    DoipGatewaySimulator gateway;
    DoipIdentificationResponder responder;
    QUdpSocket socket;
};

TEST_F(StrictIdentificationTest, requestsByVinAndEidReachOnlyTheEntitiesNamed) {
    struct Case {
        const char* name;
        QByteArray request;
        std::vector<std::string> addresses;
    };
    // The "default version" case uses 0xFF, which identification accepts, while the other test
    // expects the same version on a power mode request to be refused.
    const Case cases[] = {
        {"every entity", frame(0x0001, {}), {"1001", "1A01"}},
        {"default version", frame(0x0001, {}, 0xFF), {"1001", "1A01"}},
        {"by the vehicle's VIN", frame(0x0003, QByteArray("YV1XZK9V0P2012345")), {"1001", "1A01"}},
        {"by another VIN", frame(0x0003, QByteArray("YV1XZK9V0P2099999")), {}},
        {"by the second entity's EID", frame(0x0002, hex("00 1A 37 5C 20 02")), {"1A01"}},
        {"by an unknown EID", frame(0x0002, hex("00 1A 37 5C 20 09")), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> addresses;
        for (const QByteArray& answer : answersTo(c.request)) {
            EXPECT_EQ(doipU16(answer, 2), 0x0004);
            addresses.push_back(logicalAddressOf(answer));
        }
        EXPECT_EQ(addresses, c.addresses);
    }
    // Six cases each sent one identification request and one status request, yet the count is 6,
    // so the status requests used as end markers are not counted here.
    EXPECT_EQ(responder.requests(), 6);
}

TEST_F(StrictIdentificationTest, statusPowerModeAndRefusedHeaders) {
    struct Case {
        const char* name;
        QByteArray request;
        QByteArray answer;
    };
    // In "length beyond the datagram" the header declares 4 payload bytes but the datagram has
    // none. The VIN request is 16 bytes, one short of the scenario's 17-character VIN.
    const Case cases[] = {
        {"power mode", frame(0x4003, {}), frame(0x4004, hex("00"))},
        {"wrong inverse version", hex("02 FC 00 01 00 00 00 00"), genericNack(0x00)},
        {"default version outside identification", frame(0x4003, {}, 0xFF), genericNack(0x00)},
        {"unknown payload type", frame(0x4242, {}), genericNack(0x01)},
        {"routing request over UDP", routingRequest(kSimTester), genericNack(0x01)},
        {"VIN request of 16 bytes", frame(0x0003, QByteArray("YV1XZK9V0P209999")), genericNack(0x04)},
        {"status request with a payload", frame(0x4001, hex("00")), genericNack(0x04)},
        {"length beyond the datagram", hex("02 FD 00 01 00 00 00 04"), genericNack(0x04)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answers = answersTo(c.request);
        // Each refusal yields exactly one answer, because answersTo has already dropped the status
        // reply that marked the end.
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(hexBytes(answers[0]), hexBytes(c.answer));
    }

    // The status names the gateway's places, its open connections and its largest message.
    gateway.rules().maxSockets = 3;
    RawTester tester(gateway.port());
    // Waiting until the gateway has counted the connection ensures the status reports 01 open
    // connection rather than 00.
    ASSERT_TRUE(waitFor([&] { return gateway.openConnections() == 1; }));
    socket.writeDatagram(frame(0x4001, {}), QHostAddress::LocalHost, responder.port());
    ASSERT_TRUE(waitFor([&] { return socket.hasPendingDatagrams(); }));
    EXPECT_EQ(hexBytes(socket.receiveDatagram().data()), hexBytes(frame(0x4002, hex("00 03 01 00 00 10 00"))));
}

} // namespace
} // namespace kelvara
