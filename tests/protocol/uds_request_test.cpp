/*
 * Tests the DoIP client's UDS request path against an in-process gateway simulator. Requests are
 * checked against an allowed scope and 16-bit address limits before sending. Answers are matched
 * by source, target and the request's SID/DID prefix, and stray or stale frames are dropped.
 * Pending answers are waited out under one total deadline, and authentication bytes stay out of
 * logs and errors. Each test builds a `Connected` fixture, which adds the battery ECU, applies
 * optional gateway setup and option changes, then connects before any request; frame helpers let a
 * test make the gateway send exact raw bytes in place of its own answer.
 */
#include "protocol/doip/doip_client.h"

#include "core/atomic_file.h"
#include "core/hex.h"
#include "core/deferred.h"
#include "core/json.h"
#include "protocol/doip_test_frames.h"
#include "kit/hex_text.h"
#include "kit/capturing_log.h"
#include "sim/doip_gateway_simulator.h"
#include "kit/run_sync.h"
#include "kelvara_build_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <coroutine>
#include <filesystem>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using sim::DoipGatewaySimulator;
using sim::DoipMessageAddresses;
using sim::DoipSimPeer;
using test::CapturingLog;
using test::runSync;
using test::runSyncError;
using test::waitUntil;
using ::testing::HasSubstr;

using test::kSimBattery;
using test::kSimGateway;
using test::kSimTester;

using test::hex;

// Builds one DoIP frame whose payload is the 16-bit source address, the 16-bit target address,
// then the `rest` hex bytes, under protocol version 2. For example, type 0x8002 from the battery
// to the tester with "02" gives the five payload bytes "1A 01 0E 80 02" that the NACK expectations
// below quote as `full=`.
QByteArray ackFrame(std::uint16_t type, std::uint16_t source, std::uint16_t target, const char* rest) {
    QByteArray payload;
    appendU16(payload, source);
    appendU16(payload, target);
    payload.append(hex(rest));
    return encodeDoipFrame(type, payload, 2);
}

QByteArray diagnosticAck(std::uint16_t source, std::uint16_t target, const char* uds) {
    // Type 0x8001 is the DoIP diagnostic message, so the `uds` bytes here are a UDS answer or
    // request, not an acknowledgement code.
    return ackFrame(0x8001, source, target, uds);
}

/// The battery controller's positive acknowledgement, which comes before its answer.
QByteArray acknowledgement() {
    // Code 00 with nothing echoed, so the acknowledgement matches any outstanding request from the
    // battery controller.
    return ackFrame(0x8002, kSimBattery, kSimTester, "00");
}

/// `count` answers of another ECU back to back, as one segment carries them.
QByteArray otherEcuFlood(int count) {
    // Every frame comes from source 0x2000, not the battery controller, so the client must skip
    // all of them. Concatenating them lets one `sendRaw` deliver them together.
    QByteArray flood;
    for (int i = 0; i < count; ++i) {
        flood += diagnosticAck(0x2000, kSimTester, "62 F1 90 00");
    }
    return flood;
}

/// A setup for `Connected` whose gateway sends `reply` for every request instead of its own answer.
std::function<void(DoipGatewaySimulator&)> replyingWith(const QByteArray& reply) {
    // `reply` is captured by value, so the setup and its request handler stay valid after the
    // caller's array is gone. The gateway then sends these exact bytes for every request.
    return [reply](DoipGatewaySimulator& g) {
        g.onRequest([reply](DoipSimPeer& peer, DoipMessageAddresses, const QByteArray&) {
            peer.sendRaw(reply);
            return true;
        });
    };
}

/// A connected client against a simulator; `log` sees everything.
struct Connected {
    // `setup` runs after the battery ECU is added and before the options are read and the client
    // connects, so it can replace answers or handlers for every request of the test.
    explicit Connected(std::function<void(DoipGatewaySimulator&)> setup = {},
                       std::function<void(DoipConnectionOptions&)> adjust = {}) {
        gateway.addEcu(kSimBattery);
        if (setup) {
            setup(gateway);
        }
        auto options = gateway.options();
        if (adjust) {
            adjust(options);
        }
        client = std::make_unique<DoipClient>(options, log.sink());
        // The client is always connected before the test body runs; the 5 s limit bounds a routing
        // activation that never completes.
        runSync(client->connect(), 5s);
    }
    // Counts the 0x8001 frames the gateway has received, that is, the diagnostic requests that
    // actually reached it. Tests compare this count before and after a call to prove that a
    // refused request sent nothing.
    int requestsSeen() const { return gateway.receivedOfType(0x8001); }

    // The client is declared last, so it is destroyed first, before the log whose sink it was
    // given and the gateway it talks to.
    DoipGatewaySimulator gateway;
    CapturingLog log;
    std::unique_ptr<DoipClient> client;
};

TEST(UdsScope, requestsOutsideTheScopeAreRefusedBeforeSending) {
    struct Case {
        const char* name;
        std::vector<int> request;
        const char* error; // nullptr: accepted and answered
    };
    // Reads must be exactly SID 22 plus a two-byte DID, and sessions exactly 10 01 or 10 03.
    // Authentication must be 29 01 or 29 03, and routine control must be 31 01 02 60, with extra
    // bytes allowed. Anything else is refused for scope. An empty request, or an element outside
    // 0..255, is refused as invalid before the scope is checked.
    const Case cases[] = {
        {"read", {0x22, 0xF1, 0x90}, nullptr},
        {"default session", {0x10, 0x01}, nullptr},
        {"extended session", {0x10, 0x03}, nullptr},
        {"authentication 01", {0x29, 0x01, 0xAA}, nullptr},
        {"authentication 03", {0x29, 0x03}, nullptr},
        {"routine 0260", {0x31, 0x01, 0x02, 0x60, 0x05}, nullptr},
        {"DTC read", {0x19, 0x02, 0xFF}, "Diagnostic operation is outside the read/authentication scope."},
        {"write", {0x2E, 0xF1, 0x90, 0x01}, "Diagnostic operation is outside the read/authentication scope."},
        {"programming session", {0x10, 0x02}, "Diagnostic operation is outside the read/authentication scope."},
        {"other routine", {0x31, 0x01, 0xFF, 0x00}, "Diagnostic operation is outside the read/authentication scope."},
        {"short read", {0x22, 0xF1}, "Diagnostic operation is outside the read/authentication scope."},
        {"long read", {0x22, 0xF1, 0x90, 0x00}, "Diagnostic operation is outside the read/authentication scope."},
        {"session with extra byte",
         {0x10, 0x03, 0x00},
         "Diagnostic operation is outside the read/authentication scope."},
        {"authentication 02", {0x29, 0x02}, "Diagnostic operation is outside the read/authentication scope."},
        {"short routine", {0x31, 0x01, 0x02}, "Diagnostic operation is outside the read/authentication scope."},
        {"empty", {}, "Invalid diagnostic request bytes."},
        {"non-byte", {0x22, 0x100, 0x90}, "Invalid diagnostic request bytes."},
        {"negative", {0x22, -1, 0x90}, "Invalid diagnostic request bytes."},
    };
    // One connection serves all cases, because a refusal must leave it open, as the check at the
    // end of each iteration requires.
    Connected link;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = link.requestsSeen();
        // `runSyncError` yields the exception's text, or "<no error>" when the request completed.
        // Accepted requests get an answer from the simulator, whatever its content.
        const std::string error = runSyncError(link.client->requestUds(kSimBattery, c.request));
        if (c.error) {
            EXPECT_EQ(error, std::string("DoipException: ") + c.error);
            // The gateway's request count is unchanged, so the refusal happened before any byte
            // was written.
            EXPECT_EQ(link.requestsSeen(), before);
        } else {
            EXPECT_EQ(error, "<no error>");
        }
        EXPECT_TRUE(link.client->isActive());
    }
}

TEST(UdsScope, stateAndAddressChecksKeepTheConnection) {
    // The answer to the first read is configured with a 50 ms delay, so that read is still
    // outstanding when the second one starts.
    Connected link([](auto& g) {
        g.respond(kSimBattery, hex("22 F1 90"), sim::SimUdsAnswer{hex("62 F1 90 01"), 0, 50ms});
    });
    // The first read's task is kept but not awaited yet, so the second read finds a request
    // outstanding and is refused without disturbing it.
    auto first = link.client->readDid(kSimBattery, 0xF190);
    EXPECT_EQ(runSyncError(link.client->readDid(kSimBattery, 0xF190)),
              "DoipException: A diagnostic request is already outstanding.");
    EXPECT_TRUE(runSync(std::move(first)).positive);

    // Target 0, a target of 0x10000, a DID of 0x10000 and a DID of -1 are all refused with the
    // same message, and none reaches the gateway.
    for (const auto& [target, did] : {std::pair{0, 0xF190}, std::pair{0x10000, 0xF190},
                                      std::pair{int{kSimBattery}, 0x10000}, std::pair{int{kSimBattery}, -1}}) {
        SCOPED_TRACE(std::to_string(target) + "/" + std::to_string(did));
        EXPECT_EQ(runSyncError(link.client->readDid(target, did)),
                  "DoipException: DID and target address must be 16-bit values.");
    }
    // Only the first read reached the gateway: the outstanding refusal and all four address
    // refusals sent nothing.
    EXPECT_EQ(link.requestsSeen(), 1);
    EXPECT_TRUE(link.client->isActive());

    // A client that was never connected refuses with the same message as one that has been closed.
    // Its log sink is empty.
    DoipClient idle(link.gateway.options(), {});
    EXPECT_EQ(runSyncError(idle.readDid(kSimBattery, 0xF190)), "DoipException: Routing is not active.");
    runSync(link.client->close());
    EXPECT_EQ(runSyncError(link.client->readDid(kSimBattery, 0xF190)), "DoipException: Routing is not active.");
}

TEST(UdsExchange, answersAreMatchedByAddressAndPrefix) {
    struct Case {
        const char* name;
        QByteArray reply;         // sent for the request instead of the table's answer
        std::vector<int> request; // default: read F190 from the battery controller
        const char* error;        // nullptr: a result
        bool positive;
        std::optional<int> nrc;
        const char* logLine;
    };
    const QByteArray answer = diagnosticAck(kSimBattery, kSimTester, "62 F1 90 41 42");
    const QByteArray ack = acknowledgement();
    const std::vector<int> read{0x22, 0xF1, 0x90};
    const std::vector<int> authentication{0x29, 0x01, 0xAA, 0xBB};
    // Frames from another source, or addressed to another tester, are skipped, whether whole or
    // truncated. A receipt with code 0 from either the battery or the gateway is accepted. From
    // the battery itself, a NACK, an ACK with a nonzero code, a truncated frame, a generic NACK,
    // an answer with the wrong SID/DID or a malformed 7F all fail the request. With an
    // authentication request (SID 29), the error text leaves out every payload byte.
    const Case cases[] = {
        {"ack code 0 then answer",
         ackFrame(0x8002, kSimBattery, kSimTester, "00") + answer,
         read,
         nullptr,
         true,
         {},
         "DoIP ACK is transport receipt only; awaiting UDS result."},
        {"gateway ack then answer",
         ackFrame(0x8002, kSimGateway, kSimTester, "00") + answer,
         read,
         nullptr,
         true,
         {},
         "DoIP ACK is transport receipt only; awaiting UDS result."},
        {"NACK from a foreign source ignored",
         ackFrame(0x8003, 0x2000, kSimTester, "02") + ack + answer,
         read,
         nullptr,
         true,
         {},
         nullptr},
        {"NACK to another tester ignored",
         ackFrame(0x8003, kSimBattery, 0x0E81, "02") + ack + answer,
         read,
         nullptr,
         true,
         {},
         nullptr},
        {"other ECU ignored",
         diagnosticAck(0x2000, kSimTester, "62 F1 90 00") + ack + answer,
         read,
         nullptr,
         true,
         {},
         "Not logged one by one: ignored type=8001 source=2000 count=1."},
        {"unrelated type ignored",
         encodeDoipFrame(0x4242, {}, 2) + ack + answer,
         read,
         nullptr,
         true,
         {},
         "Not logged one by one: ignored type=4242 count=1."},
        {"negative answer", ack + diagnosticAck(kSimBattery, kSimTester, "7F 22 31"), read, nullptr, false, 0x31,
         nullptr},
        {"negative authentication answer", ack + diagnosticAck(kSimBattery, kSimTester, "7F 29 35"), authentication,
         nullptr, false, 0x35, nullptr},
        {"NACK",
         ackFrame(0x8003, kSimBattery, kSimTester, "02"),
         read,
         "DoipException: DoIP diagnostic NACK code=2; full=1A 01 0E 80 02",
         false,
         {},
         nullptr},
        {"positive ack with a code",
         ackFrame(0x8002, kSimBattery, kSimTester, "05"),
         read,
         "DoipException: Unexpected DoIP diagnostic ACK code=5; full=1A 01 0E 80 05",
         false,
         {},
         nullptr},
        {"positive ack with code 1",
         ackFrame(0x8002, kSimBattery, kSimTester, "01"),
         read,
         "DoipException: Unexpected DoIP diagnostic ACK code=1; full=1A 01 0E 80 01",
         false,
         {},
         nullptr},
        {"redacted positive ack with a code",
         ackFrame(0x8002, kSimBattery, kSimTester, "01"),
         authentication,
         "DoipException: Unexpected DoIP diagnostic ACK code=1",
         false,
         {},
         nullptr},
        {"other ECU's truncated message ignored",
         diagnosticAck(0x2000, kSimTester, "") + ack + answer,
         read,
         nullptr,
         true,
         {},
         "Not logged one by one: ignored type=8001 source=2000 count=1."},
        {"other ECU's truncated ACK ignored",
         ackFrame(0x8002, 0x2000, kSimTester, "") + ack + answer,
         read,
         nullptr,
         true,
         {},
         nullptr},
        {"truncated NACK to another tester ignored",
         ackFrame(0x8003, kSimBattery, 0x0E81, "") + ack + answer,
         read,
         nullptr,
         true,
         {},
         nullptr},
        {"other ECU's flood in one segment ignored",
         otherEcuFlood(1000) + ack + answer,
         read,
         nullptr,
         true,
         {},
         "Not logged one by one: ignored type=8001 source=2000 count=1000."},
        {"message too short for its addresses",
         encodeDoipFrame(0x8001, hex("1A 01"), 2),
         read,
         "DoipException: Truncated DoIP diagnostic message.",
         false,
         {},
         nullptr},
        {"version refused",
         encodeDoipFrame(0x0000, hex("00"), 2),
         read,
         "DoipException: DoIP generic NACK: 00 (incorrect pattern format: the gateway refused DoIP protocol "
         "version 2)",
         false,
         {},
         nullptr},
        {"redacted NACK",
         ackFrame(0x8003, kSimBattery, kSimTester, "02"),
         authentication,
         "DoipException: DoIP diagnostic NACK code=2",
         false,
         {},
         nullptr},
        {"generic NACK",
         encodeDoipFrame(0x0000, hex("04"), 2),
         read,
         "DoipException: DoIP generic NACK: 04",
         false,
         {},
         nullptr},
        {"truncated ack",
         ackFrame(0x8002, kSimBattery, kSimTester, ""),
         read,
         "DoipException: Truncated diagnostic acknowledgement.",
         false,
         {},
         nullptr},
        {"truncated message",
         diagnosticAck(kSimBattery, kSimTester, ""),
         read,
         "DoipException: Truncated DoIP diagnostic message.",
         false,
         {},
         nullptr},
        {"other DID",
         ack + diagnosticAck(kSimBattery, kSimTester, "62 F1 91 41"),
         read,
         "DoipException: Unexpected SID/DID in diagnostic response: 62 F1 91 41.",
         false,
         {},
         nullptr},
        {"short positive",
         ack + diagnosticAck(kSimBattery, kSimTester, "62 F1"),
         read,
         "DoipException: Unexpected SID/DID in diagnostic response: 62 F1.",
         false,
         {},
         nullptr},
        {"redacted mismatch",
         ack + diagnosticAck(kSimBattery, kSimTester, "69 03 00"),
         authentication,
         "DoipException: Unexpected SID or identifier in authentication response.",
         false,
         {},
         nullptr},
        {"two-byte 7F",
         ack + diagnosticAck(kSimBattery, kSimTester, "7F 22"),
         read,
         "DoipException: Unexpected UDS negative response: 7F 22",
         false,
         {},
         nullptr},
        {"7F for another service",
         ack + diagnosticAck(kSimBattery, kSimTester, "7F 2E 31"),
         read,
         "DoipException: Unexpected UDS negative response: 7F 2E 31",
         false,
         {},
         nullptr},
        {"redacted malformed 7F",
         ack + diagnosticAck(kSimBattery, kSimTester, "7F 29 31 00"),
         authentication,
         "DoipException: Unexpected UDS negative response to authentication.",
         false,
         {},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh connection, because a failure after the send closes the client.
        Connected link(replyingWith(c.reply));
        try {
            const auto result = runSync(link.client->requestUds(kSimBattery, c.request));
            ASSERT_EQ(c.error, nullptr) << "succeeded";
            EXPECT_EQ(result.positive, c.positive);
            EXPECT_EQ(result.nrc, c.nrc);
            // Positive answers carry "62 F1 90 41 42", and `data` is what follows the echoed SID
            // and DID, so it is "41 42". Negative answers leave `data` empty and put the third
            // byte of 7F xx yy in `nrc`.
            EXPECT_EQ(result.data, c.positive ? hex("41 42") : QByteArray());
            EXPECT_TRUE(link.client->isActive()); // a result keeps the connection
        } catch (const std::exception& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), c.error);
            EXPECT_FALSE(link.client->isActive()); // every failure after the send closes it
            // The closing log line repeats the exact exception text, so redacted errors also reach
            // the log without payload bytes.
            EXPECT_TRUE(link.log.contains(std::string("TRANSPORT CLOSED: ") + c.error)) << link.log.joined();
        }
        if (c.logLine) {
            EXPECT_TRUE(link.log.contains(c.logLine)) << link.log.joined();
        }
    }
}

TEST(UdsExchange, pendingAnswersAreWaitedOutUnderOneDeadline) {
    {
        Connected link([](auto& g) {
            // The simulator is set to send two pending answers before the positive one, and the
            // result reports both in `pendingCount`.
            g.respond(kSimBattery, hex("22 F1 90"),
                      sim::SimUdsAnswer{hex("62 F1 90") + QByteArray("YV1XZK9V0P2012345"), 2, 0ms, 10ms});
        });
        const auto result = runSync(link.client->readDid(kSimBattery, 0xF190));
        EXPECT_TRUE(result.positive);
        EXPECT_EQ(result.pendingCount, 2);
        EXPECT_EQ(result.data, QByteArray("YV1XZK9V0P2012345"));
        // Each pending answer is logged without extending the deadline, which stays the one fixed
        // when the request was sent.
        EXPECT_TRUE(link.log.contains("UDS response pending #2; total deadline is unchanged.")) << link.log.joined();
        // The connection stays usable after a negative answer too.
        EXPECT_EQ(runSync(link.client->readDid(kSimBattery, 0x4242)).nrc, 0x31);
        EXPECT_TRUE(link.client->isActive());
    }
    {
        // Pendings every 20 ms for ever: the deadline still ends the request.
        Connected link(
            [](auto& g) {
                // Pendings are sent every 20 ms, 1000 of them, which would take about 20 s. The
                // 200 ms response timeout set below must end the request long before that, and the
                // error must quote exactly 200 ms.
                g.respond(kSimBattery, hex("22 F1 90"), sim::SimUdsAnswer{hex("62 F1 90"), 1000, 0ms, 20ms});
            },
            [](DoipConnectionOptions& o) { o.responseTimeout = 200ms; });
        // The outer 3 s limit only guards the test; the client's own deadline is expected to fire
        // first.
        const std::string error = runSyncError(link.client->readDid(kSimBattery, 0xF190), 3s);
        EXPECT_EQ(error, "TimeoutException after 0:00:00.200000: DoIP total response deadline expired.");
        EXPECT_FALSE(link.client->isActive());
    }
}

TEST(UdsExchange, perCallDeadlineShorterThanTheResponseTimeout) {
    Connected link([](auto& g) {
        // The answer is delayed 400 ms, so a 100 ms per-call deadline expires first. The error
        // quotes 100 ms, not the connection's response timeout.
        g.respond(kSimBattery, hex("22 F1 90"), sim::SimUdsAnswer{hex("62 F1 90 01"), 0, 400ms});
    });
    const std::string error = runSyncError(link.client->readDid(kSimBattery, 0xF190, 100ms));
    EXPECT_EQ(error, "TimeoutException after 0:00:00.100000: DoIP total response deadline expired.");
    EXPECT_FALSE(link.client->isActive());
}

TEST(UdsExchange, aDiagnosticMessageWaitingBeforeARequestIsDroppedAndTheRequestAnswered) {
    Connected link([](auto& g) {
        // An unsolicited diagnostic message is sent right after routing activation, before any
        // request exists for it to answer.
        g.afterRouting([](DoipSimPeer& peer) { peer.sendRaw(diagnosticAck(kSimBattery, kSimTester, "62 F1 90 01")); });
    });
    // The message's 16 bytes came in: alone, or in one chunk with the routing answer's 17.
    ASSERT_TRUE(waitUntil([&] {
        // 16 bytes is the 8-byte DoIP header plus 4 address bytes and "62 F1 90 01". Waiting for
        // it ensures the stray message is already buffered when the read starts.
        return link.log.contains("TCP RX chunk bytes=16") || link.log.contains("TCP RX chunk bytes=33");
    })) << link.log.joined();
    const auto result = runSync(link.client->readDid(kSimBattery, 0xF190));
    // 0x31 is what the simulator itself answers here, so the result proves the earlier positive
    // message was discarded rather than taken as this read's answer.
    EXPECT_EQ(result.nrc, 0x31); // the simulator's own answer, not the message that came before the request
    EXPECT_TRUE(link.log.contains("Before this request was sent: dropped type=8001 source=1A01 count=1."))
        << link.log.joined();
    EXPECT_TRUE(link.client->isActive());
    EXPECT_EQ(link.requestsSeen(), 1);
}

/// Resumes the awaiting coroutine on the event loop's next turn.
struct NextTurn {
    // Never ready, so awaiting always suspends. The coroutine is resumed from a callback posted to
    // the event loop, so other queued events run first.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) const {
        detail::postToEventLoop([waiting] { waiting.resume(); });
    }
    void await_resume() const noexcept {}
};

/// `count` reads of F190 awaited one after another in one coroutine, as the read loop awaits them;
/// with `turnBetween`, one turn of the event loop before each. The test keeps `client` alive.
QCoro::Task<std::vector<QByteArray>> readInARow(DoipClient& client, int count, bool turnBetween) {
    // The reads are strictly sequential: each request is sent only after the previous result has
    // been taken.
    std::vector<QByteArray> answers;
    for (int i = 0; i < count; ++i) {
        if (turnBetween) {
            NextTurn turn;
            co_await turn;
        }
        // A 2 s per-call deadline makes a read that waited for a wrong answer fail instead of
        // hanging the test.
        auto reading = client.readDid(kSimBattery, 0xF190, 2s);
        const DoipReadResult result = co_await std::move(reading);
        answers.push_back(result.data);
    }
    co_return answers;
}

// A gateway that repeats its acknowledgement and answer in the segment that carries them: the
// repeats came before the next request was sent, so they cannot answer it, and each read takes the
// answer to its own request.
TEST(UdsExchange, readsInARowTakeTheirOwnAnswersWhenTheGatewayRepeatsItself) {
    struct Case {
        const char* name;
        bool turnBetween;
        const char* acknowledgement; // its code (0: a receipt) and what it echoes of the request
    };
    // The acknowledgement either carries only code 00 or also echoes the read request "22 F1 90".
    // Each variant is run with and without an event-loop turn between reads.
    const Case cases[] = {
        {"chained in one coroutine", false, "00"},
        {"one turn of the event loop between reads", true, "00"},
        {"chained, acknowledgement echoing the request", false, "00 22 F1 90"},
        {"one turn between, acknowledgement echoing the request", true, "00 22 F1 90"},
    };
    // Request n gets ack, answer "A n", ack, answer "D n" in one send. The second ack and "D n"
    // arrive after read n already has its answer.
    constexpr int kReads = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int requests = 0;
        Connected link([&](DoipGatewaySimulator& g) {
            g.onRequest([&](DoipSimPeer& peer, DoipMessageAddresses, const QByteArray&) {
                const std::string n = std::to_string(requests++);
                const QByteArray acknowledged = ackFrame(0x8002, kSimBattery, kSimTester, c.acknowledgement);
                peer.sendRaw(acknowledged + diagnosticAck(kSimBattery, kSimTester, ("62 F1 90 A" + n).c_str()) +
                             acknowledged + diagnosticAck(kSimBattery, kSimTester, ("62 F1 90 D" + n).c_str()));
                return true;
            });
        });
        const auto answers = runSync(readInARow(*link.client, kReads, c.turnBetween), 10s);
        // Every read must return its own first answer A0..A3, never a D repeat from the request
        // before.
        EXPECT_EQ(answers, (std::vector<QByteArray>{hex("A0"), hex("A1"), hex("A2"), hex("A3")})) << link.log.joined();
        EXPECT_TRUE(link.client->isActive());
        int dropLines = 0;
        for (const auto& line : link.log.lines()) {
            dropLines += line.find("Before this request was sent: dropped type=8002 source=1A01 count=1; dropped "
                                   "type=8001 source=1A01 count=1.") != std::string::npos
                             ? 1
                             : 0;
        }
        // The repeats of reads 0 to 2 are each dropped by the following request, giving 3 drop
        // lines. The last read's repeats are never followed by a request, so they are never
        // reported.
        EXPECT_EQ(dropLines, kReads - 1) << link.log.joined();
    }
}

TEST(UdsExchange, anAnswerBeforeTheRequestsAcknowledgementIsDroppedAndTheRealOneTaken) {
    struct Case {
        const char* name;
        QByteArray reply;  // what the gateway sends for the read of F190
        const char* error; // nullptr: the real answer, 62 F1 90 02
        bool dropped;
    };
    const QByteArray stale = diagnosticAck(kSimBattery, kSimTester, "62 F1 90 01");
    const QByteArray real = diagnosticAck(kSimBattery, kSimTester, "62 F1 90 02");
    const QByteArray ack = acknowledgement();
    // Until this request's acknowledgement arrives, a diagnostic message from the battery is taken
    // as the answer to an earlier request and dropped. An acknowledgement counts as this request's
    // when it echoes nothing or a prefix of the request bytes. An echo of "22 F1 91", or one
    // longer than the three request bytes, is not this request's, so the real answer after it is
    // dropped too and the 300 ms deadline expires.
    const Case cases[] = {
        {"acknowledgement then answer", ack + real, nullptr, false},
        {"gateway acknowledgement then answer", ackFrame(0x8002, kSimGateway, kSimTester, "00") + real, nullptr, false},
        {"stale answer before the acknowledgement", stale + ack + real, nullptr, true},
        {"several stale answers before the acknowledgement", stale + stale + stale + ack + real, nullptr, true},
        {"stale negative and pending answers before the acknowledgement",
         diagnosticAck(kSimBattery, kSimTester, "7F 22 31") + diagnosticAck(kSimBattery, kSimTester, "7F 22 78") + ack +
             real,
         nullptr, true},
        {"stale answer and no acknowledgement", stale,
         "TimeoutException after 0:00:00.300000: DoIP total response deadline expired.", true},
        {"acknowledgement echoing this request", ackFrame(0x8002, kSimBattery, kSimTester, "00 22 F1 90") + real,
         nullptr, false},
        {"acknowledgement echoing the start of this request", ackFrame(0x8002, kSimBattery, kSimTester, "00 22") + real,
         nullptr, false},
        {"late acknowledgement of another request, its answer, then this one's",
         ackFrame(0x8002, kSimBattery, kSimTester, "00 22 F1 91") + stale +
             ackFrame(0x8002, kSimBattery, kSimTester, "00 22 F1 90") + real,
         nullptr, true},
        {"negative acknowledgement of another request ignored",
         ackFrame(0x8003, kSimBattery, kSimTester, "02 22 F1 91") + ack + real, nullptr, false},
        {"acknowledgement whose echo is longer than this request",
         ackFrame(0x8002, kSimBattery, kSimTester, "00 22 F1 90 00") + real,
         "TimeoutException after 0:00:00.300000: DoIP total response deadline expired.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connected link(replyingWith(c.reply));
        if (c.error) {
            // The short 300 ms per-call deadline makes the cases that never see a matching
            // acknowledgement fail quickly with a known duration in the message.
            EXPECT_EQ(runSyncError(link.client->readDid(kSimBattery, 0xF190, 300ms), 3s), c.error);
        } else {
            const auto result = runSync(link.client->readDid(kSimBattery, 0xF190, 2s), 3s);
            EXPECT_TRUE(result.positive);
            EXPECT_EQ(result.data, hex("02"));
            // Stale negative or pending answers dropped before the acknowledgement do not count as
            // pendings of this read.
            EXPECT_EQ(result.pendingCount, 0);
            EXPECT_TRUE(link.client->isActive());
        }
        EXPECT_EQ(link.log.contains("Dropped a diagnostic message from 1A01 that came before this request's "
                                    "acknowledgement: it answers an earlier request."),
                  c.dropped)
            << link.log.joined();
    }
}

// An acknowledgement that arrived after the last answer belongs to that request: the next request
// does not take it for its own, so the earlier request's late answer before the next's
// acknowledgement is still dropped.
TEST(UdsExchange, anAcknowledgementWaitingBeforeTheRequestIsNotItsOwn) {
    // The first reply ends with an extra acknowledgement after its answer, left in the client's
    // input before the second request. The second reply starts with a stale answer, then the real
    // acknowledgement and answer 02.
    int reads = 0;
    const QByteArray lateAcknowledgement = acknowledgement();
    Connected link([&](DoipGatewaySimulator& g) {
        g.onRequest([&](DoipSimPeer& peer, DoipMessageAddresses, const QByteArray&) {
            ++reads;
            peer.sendRaw(reads == 1 ? acknowledgement() + diagnosticAck(kSimBattery, kSimTester, "62 F1 90 01") +
                                          lateAcknowledgement
                                    : diagnosticAck(kSimBattery, kSimTester, "62 F1 90 01") + acknowledgement() +
                                          diagnosticAck(kSimBattery, kSimTester, "62 F1 90 02"));
            return true;
        });
    });
    EXPECT_EQ(runSync(link.client->readDid(kSimBattery, 0xF190, 2s), 3s).data, hex("01"));
    // Getting 02 proves the leftover acknowledgement from the first reply did not count as the
    // second request's, so the stale 01 before the real acknowledgement was dropped.
    EXPECT_EQ(runSync(link.client->readDid(kSimBattery, 0xF190, 2s), 3s).data, hex("02")) << link.log.joined();
}

// What a gateway may repeat without end before the answer, receipts or "pending" answers, adds a
// few lines to the log, and the answer after them is still taken.
TEST(UdsExchange, aFloodOfRepeatsBeforeTheAnswerAddsAFewLines) {
    constexpr int kRepeats = 10000;
    struct Case {
        const char* name;
        QByteArray repeated;
        int pendingCount;
        std::string logged; // what the log says of the repeats
    };
    const Case cases[] = {
        {"receipts", acknowledgement(), 0, "count=" + std::to_string(kRepeats)},
        {"pending answers", diagnosticAck(kSimBattery, kSimTester, "7F 22 78"), kRepeats,
         "UDS response pending #8192;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply is one acknowledgement, 10000 repeats, then the answer 02, all in a single
        // send.
        QByteArray reply = acknowledgement();
        for (int i = 0; i < kRepeats; ++i) {
            reply += c.repeated;
        }
        reply += diagnosticAck(kSimBattery, kSimTester, "62 F1 90 02");
        Connected link(replyingWith(reply));
        const std::size_t before = link.log.lines().size();
        const auto result = runSync(link.client->readDid(kSimBattery, 0xF190, 5s), 10s);
        EXPECT_EQ(result.data, hex("02"));
        EXPECT_EQ(result.pendingCount, c.pendingCount);
        // Fewer than 40 new lines, against 10000 repeats, shows repeats are summarised rather than
        // logged one by one.
        EXPECT_LT(link.log.lines().size() - before, 40U) << link.log.joined().substr(0, 4000);
        EXPECT_TRUE(link.log.contains(c.logged)) << link.log.joined().substr(0, 4000);
    }
}

/// A gateway that takes every request and never answers.
void swallowRequests(DoipGatewaySimulator& gateway) {
    // Every request is accepted and left unanswered, so the read stays outstanding until the test
    // closes, cancels or destroys the client.
    gateway.onRequest([](DoipSimPeer&, DoipMessageAddresses, const QByteArray&) { return true; });
}

TEST(UdsExchange, transportFailureOrCancelWhileARequestWaits) {
    {
        DoipSimPeer* requester = nullptr;
        Connected link([&requester](auto& g) {
            g.onRequest([&requester](DoipSimPeer& peer, DoipMessageAddresses, const QByteArray&) {
                // The peer that took the request is kept so the test can drop its TCP connection
                // while the read is waiting.
                requester = &peer;
                return true;
            });
        });
        auto reading = link.client->readDid(kSimBattery, 0xF190);
        ASSERT_TRUE(waitUntil([&] { return requester != nullptr; }));
        requester->closeAbruptly();
        EXPECT_EQ(runSyncError(std::move(reading)), "DoipException: Vehicle closed TCP connection.");
        // Losing the transport also ends routing, so later requests are refused before sending.
        EXPECT_EQ(runSyncError(link.client->readDid(kSimBattery, 0xF190)), "DoipException: Routing is not active.");
    }
    {
        Connected link(swallowRequests);
        auto reading = link.client->readDid(kSimBattery, 0xF190);
        ASSERT_TRUE(waitUntil([&] { return link.requestsSeen() == 1; }));
        // Cancel is called while the read waits. The awaited read fails with the cancel message,
        // and the client is left inactive.
        link.client->cancel();
        EXPECT_EQ(runSyncError(std::move(reading)), "DoipException: Cancelled by user.");
        EXPECT_FALSE(link.client->isActive());
    }
    {
        // Destroyed while the request waits: the request raises and nothing touches the client.
        Connected link(swallowRequests);
        auto reading = link.client->readDid(kSimBattery, 0xF190);
        ASSERT_TRUE(waitUntil([&] { return link.requestsSeen() == 1; }));
        // The client is destroyed while its read task is still held here. The task must complete
        // with an error and not touch the destroyed client.
        link.client.reset();
        EXPECT_EQ(runSyncError(std::move(reading)), "DoipException: Client closed.");
    }
}

TEST(UdsRedaction, authenticationBytesNeverReachTheLogOrErrors) {
    Connected link([](auto& g) {
        g.onRequest([](DoipSimPeer& peer, DoipMessageAddresses, const QByteArray& uds) {
            // Authentication requests (SID 29) get a 69 answer. Others, here a 31 01 02 60 routine
            // request, get a 71 answer, and that one's bytes are hidden from the log as well.
            if (uds.startsWith(hex("29"))) {
                peer.sendRaw(acknowledgement() + diagnosticAck(kSimBattery, kSimTester, "69 01 C0 FF EE"));
            } else {
                peer.sendRaw(acknowledgement() + diagnosticAck(kSimBattery, kSimTester, "71 01 02 60 BE EF"));
            }
            return true;
        });
    });
    const auto result = runSync(link.client->requestUds(kSimBattery, hex("29 01 DE AD")));
    EXPECT_EQ(result.data, hex("C0 FF EE"));
    runSync(link.client->requestUds(kSimBattery, hex("31 01 02 60 BA BE")));
    EXPECT_TRUE(link.log.contains("TCP TX authentication data [redacted]"));
    EXPECT_TRUE(link.log.contains("TCP RX authentication data [redacted]"));
    EXPECT_TRUE(link.log.contains("DoIP RX type=8001 authentication payload [redacted]"));
    // No request or answer payload byte of either exchange may appear anywhere in the log, in TX,
    // RX or frame lines.
    for (const char* secret : {"DE AD", "C0 FF EE", "BA BE", "BE EF"}) {
        EXPECT_FALSE(link.log.contains(secret)) << secret << "\n" << link.log.joined();
    }
    // A read afterwards is logged in full again.
    runSyncError(link.client->readDid(kSimBattery, 0xF190));
    // Full frame bytes: DoIP header 02 FD, type 8001, length 7, then the tester and battery
    // addresses and "22 F1 90". The read is logged whole once redaction no longer applies.
    EXPECT_TRUE(link.log.contains("TCP TX 02 FD 80 01 00 00 00 07 0E 80 1A 01 22 F1 90"));
}

// The client cuts no frame: whatever bounds a line is its sink's, applied once the line is
// redacted whole. A frame whose hex may not fit a line names its size first; a received chunk,
// which ends wherever a segment or a read ends, is logged by its size alone.
TEST(UdsLog, answersAreWrittenWholeAndChunksByTheirSize) {
    struct Case {
        const char* name;
        qsizetype dataBytes;
        std::string sizeNamed; ///< what comes before the payload's hex
    };
    // The frame's payload is 7 bytes (four address bytes plus "62 42 42") plus the data. With 4089
    // data bytes the payload is 4096 bytes and is logged bare. At 4097 bytes the line first names
    // the size, and 70000 data bytes give 70007.
    const Case cases[] = {
        {"short", 100, ""},
        {"whole in a line", 4 * 1024 - 7, ""},
        {"one byte more", 4 * 1024 - 6, "(4097 bytes) "},
        {"past a socket read", 70'000, "(70007 bytes) "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray data(c.dataBytes, '\0');
        for (qsizetype i = 0; i < data.size(); ++i) {
            // Varying byte values, wrapping at 256, make any cut or reordering of the logged hex
            // show up in the comparison.
            data[i] = static_cast<char>(i * 7);
        }
        Connected link([&data](auto& g) { g.respond(kSimBattery, hex("22 42 42"), hex("62 42 42") + data); });
        const std::size_t before = link.log.lines().size();
        EXPECT_EQ(runSync(link.client->readDid(kSimBattery, 0x4242)).data, data);
        const std::string payload = "DoIP RX type=8001 payload=" + c.sizeNamed +
                                    spacedHex(hex("1A 01 0E 80 62 42 42") + data);
        bool answerLogged = false;
        int chunks = 0;
        for (std::size_t i = before; i < link.log.lines().size(); ++i) {
            const std::string& line = link.log.lines()[i];
            // The payload's hex must end a log line, so the answer was written whole and not cut.
            answerLogged = answerLogged || line.ends_with(payload);
            const auto chunk = line.find("TCP RX chunk ");
            if (chunk != std::string::npos) {
                ++chunks;
                // Received chunks may be any size and any number, but each chunk line must carry
                // only its byte count and no data.
                EXPECT_THAT(line.substr(chunk), testing::MatchesRegex("TCP RX chunk bytes=[0-9]+"))
                    << line.substr(0, 200);
            }
        }
        EXPECT_TRUE(answerLogged) << link.log.joined().substr(0, 2000);
        EXPECT_GE(chunks, 1);
    }
}

TEST(UdsRecords, readResultJsonKeepsItsOrder) {
    // Fields are given in the order target, DID, positive, data, full response, NRC, pending
    // count.
    const DoipReadResult negative{0x1A01, 0x496D, false, {}, hex("7F 22 31"), 0x31, 1};
    // The expected JSON keeps that field order. The target and DID are four-digit hex strings, and
    // the byte arrays are spaced hex. The NRC 0x31 prints as the decimal number 49.
    EXPECT_EQ(dumpCompact(negative.toJson()),
              R"({"targetAddress":"1A01","did":"496D","positive":false,"data":"","fullResponse":"7F 22 31",)"
              R"("nrc":49,"pendingCount":1})");
    const DoipReadResult positive{0x1A01, 0x4803, true, hex("01 8E"), hex("62 48 03 01 8E"), std::nullopt, 0};
    // A missing NRC is written as null, not left out, so both results have the same keys.
    EXPECT_EQ(dumpCompact(positive.toJson()),
              R"({"targetAddress":"1A01","did":"4803","positive":true,"data":"01 8E","fullResponse":"62 48 03 01 8E",)"
              R"("nrc":null,"pendingCount":0})");
}

TEST(UdsSimulatorScenario, shippedVolvoScenarioAnswersTheBatteryDids) {
    const auto path = std::filesystem::path(KELVARA_SOURCE_DIR) / "assets/sim/volvo_cma.json";
    // The scenario file replaces the simulator's default answers. With it loaded, the client
    // reports the routing gateway address 0x1001 after connecting.
    Connected link([&path](DoipGatewaySimulator& g) { g.loadScenario(parseJson(readFile(path), "scenario")); });
    EXPECT_EQ(link.client->routingGateway(), 0x1001);
    // A read addressed to the gateway itself, not to an ECU, is answered too.
    const auto vin = runSync(link.client->readDid(0x1001, 0xF190));
    EXPECT_EQ(vin.data, QByteArray("YV1XZK9V0P2012345"));
    const auto health = runSync(link.client->readDid(kSimBattery, 0x496D));
    EXPECT_EQ(health.data, hex("00 00 23 28"));
    // The scenario sends one pending before this answer.
    EXPECT_EQ(health.pendingCount, 1);
    for (const int did : {0x4028, 0x4802, 0x4803, 0xDD01, 0x4907, 0x4908, 0x49A1, 0x4945, 0xF446}) {
        // Each DID is traced in hex, so a failure shows which of the nine reads was not positive.
        SCOPED_TRACE(hex16(static_cast<std::uint16_t>(did)));
        EXPECT_TRUE(runSync(link.client->readDid(kSimBattery, did)).positive);
    }
}

} // namespace
} // namespace kelvara
