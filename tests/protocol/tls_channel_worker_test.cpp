/*
 * Runs VehicleTlsChannel against a fake worker program steered through environment variables,
 * checking the line protocol between them. That covers the JSON connect request the channel
 * writes, and the ready message it verifies against the pinned certificate and validity window. It
 * also covers the data lines it relays both ways, and how each failure before or after ready is
 * reported. The fixture records what the worker read into a file, sets and later clears its
 * environment, builds ready lines from the manual clock, and on teardown waits until child
 * processes are reaped. Process helpers use kill and /proc to prove a killed worker is gone, and a
 * last test reads a ready message as a TransportCertificate.
 */
#include "core/error.h"
#include "protocol/tls/transport_certificate.h"
#include "protocol/tls/vehicle_tls_binding.h"
#include "protocol/tls/vehicle_tls_channel.h"
#include "platform/crypto.h"
#include "kit/capturing_log.h"
#include "protocol/fake_vehicle_tls.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"
#include "kit/test_certificates.h"
#include "protocol/vehicle_tls_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using test::CapturingLog;
using test::kPinnedVin;
using test::kTesterLinkIp;
using test::kVehicleLinkIp;
using test::ManualClock;
using test::runSync;
using test::runSyncError;
using test::spinEventLoop;
using test::TempDir;
using test::waitUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads the whole file as lines. A file that does not exist yet gives an empty list, which
// waitForRequest relies on while the worker starts.
std::vector<std::string> fileLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Signal 0 only probes. A process counts as gone when kill fails with ESRCH. An unreaped child
// still exists, so this stays false until the event loop reaps it. Non-positive ids never count as
// gone, since kill treats 0 and negatives as process groups.
bool processGone(qint64 pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

/// A killed worker is reaped by the event loop: true once it is, within a deadline.
bool reaped(qint64 pid) {
    return waitUntil([pid] { return processGone(pid); });
}

/// What a subscriber of the channel's byte stream saw, in order.
struct StreamLog {
    // Each chunk is logged as hex, each error as its text, and the end as a word, so one matcher
    // can check the whole sequence and its order.
    std::vector<std::string> events;

    DoipByteStreamHandlers handlers() {
        return {
            [this](QByteArray chunk) { events.push_back("data " + chunk.toHex().toStdString()); },
            [this](std::exception_ptr error) { events.push_back("error " + errorText(error)); },
            [this] { events.push_back("end"); },
        };
    }
};

/// The process ids of this process's children that have not been reaped yet.
std::string childProcessIds() {
    // Linux lists a thread's children in this proc file, and the main thread's task id equals the
    // process id. An empty first line therefore means no child, reaped or not, remains.
    std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    std::string ids;
    std::getline(children, ids);
    return ids;
}

// Names used here but not declared, such as folder, clock, policy, store and gatewayDer, come from
// VehicleTlsFixture.
struct VehicleTlsChannelTest : test::VehicleTlsFixture {
    // The fake worker appends each line it reads to this file, so its lines are the request and
    // data lines the channel sent.
    std::filesystem::path record = folder.path() / "worker_input.txt";
    CapturingLog log;
    // Every variable set through setWorker, so the destructor can unset them all and no case leaks
    // its mode into the next.
    std::map<std::string, std::string> environment;

    VehicleTlsChannelTest() { setWorker("KELVARA_FAKE_WORKER_RECORD", record.string()); }

    ~VehicleTlsChannelTest() override {
        // The channel leaves a killed worker to the event loop to reap: let it, so that no
        // worker or its process object outlives the test.
        waitUntil([] { return childProcessIds().empty(); }, 2s);
        spinEventLoop();
        for (const auto& [name, value] : environment) {
            qunsetenv(name.c_str());
        }
    }

    // Records the value before setting it; a later call with the same name overwrites both the
    // record and the variable.
    void setWorker(const std::string& name, const std::string& value) {
        environment[name] = value;
        qputenv(name.c_str(), QByteArray::fromStdString(value));
    }

    // An empty ready text means a valid ready line for gatewayDer, and afterReady is what the
    // worker sends after it. All three variables are set on every call, so settings from an
    // earlier loop case never carry over.
    void setMode(const std::string& mode, const std::string& ready = {}, const std::string& afterReady = {}) {
        setWorker("KELVARA_FAKE_WORKER_MODE", mode);
        setWorker("KELVARA_FAKE_WORKER_READY", ready.empty() ? readyLine(gatewayDer) : ready);
        setWorker("KELVARA_FAKE_WORKER_AFTER_READY", afterReady);
    }

    // Builds a ready message with epoch-second times relative to the manual clock. By default it
    // is valid from a day before now until a day after, so shifted windows yield the expired and
    // not-yet-valid cases. sha256 is computed from der so it always matches.
    std::string readyLine(const QByteArray& der, std::chrono::seconds fromNow = -24h,
                          std::chrono::seconds untilNow = 24h) const {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.utcNow().time_since_epoch());
        Json ready = Json::object();
        ready["ready"] = true;
        ready["certificateDer"] = der.toBase64().toStdString();
        ready["start"] = (now + fromNow).count();
        ready["end"] = (now + untilNow).count();
        ready["subject"] = "CN=gateway";
        ready["issuer"] = "CN=gateway";
        ready["sha256"] = sha256Hex(der);
        ready["protocol"] = "TLSv1.2";
        ready["cipher"] = "ECDHE-ECDSA-AES128-GCM-SHA256";
        ready["openssl"] = "OpenSSL 3.0";
        ready["localPort"] = 50123;
        return dumpCompact(ready);
    }

    // The fake worker is the default program; tests pass other paths to see how a missing or
    // unrunnable program fails.
    std::shared_ptr<VehicleTlsChannel> makeChannel(std::filesystem::path program = test::fakeWorkerPath()) {
        return std::make_shared<VehicleTlsChannel>(VehicleTlsChannelOptions{std::move(program), &clock});
    }

    QCoro::Task<> connect(const std::shared_ptr<VehicleTlsChannel>& channel,
                          std::shared_ptr<VehicleTlsBinding> binding = {}) {
        // Without a binding from the caller, one is made for the fixed test addresses, so tests
        // that need no binding checks can omit it.
        if (!binding) {
            binding = policy.bindNow(kVehicleLinkIp, kTesterLinkIp);
        }
        // The connect timeout is 5000 ms, which the silent-worker test reaches with the manual
        // clock; the fixed port and addresses fix the request line checked later.
        return channel->connect(binding, kVehicleLinkIp, 13400, kTesterLinkIp, 5000ms, log.sink());
    }

    /// A connect to a worker that reads its request and then says nothing.
    struct SilentConnect {
        std::shared_ptr<VehicleTlsChannel> channel;
        QCoro::Task<> task;
        qint64 pid;
    };
    // In silence mode the worker reads the request and never answers, leaving connect pending.
    // Waiting for the request first ensures the worker is running when its pid is taken.
    SilentConnect connectToSilentWorker() {
        setMode("silence");
        auto channel = makeChannel();
        auto task = connect(channel);
        waitForRequest();
        const qint64 pid = channel->workerProcessId();
        return {std::move(channel), std::move(task), pid};
    }

    /// Lets the worker start and read its connect request.
    void waitForRequest() {
        // Polls until the record file holds a line; the assert then reports a worker that never
        // read its request instead of a later, less clear failure.
        waitUntil([&] { return !fileLines(record).empty(); });
        ASSERT_FALSE(fileLines(record).empty()) << "the worker never read its request";
    }
};

// An echo worker returns each data line. A small frame and a 300000-byte block must come back in
// order, destroy is called twice, end must fire, and add after destroy must fail.
TEST_F(VehicleTlsChannelTest, relaysBytesBothWaysAfterAVerifiedReadyMessage) {
    setMode("echo");
    auto channel = makeChannel();
    auto binding = policy.bindNow(kVehicleLinkIp, kTesterLinkIp);
    runSync(connect(channel, binding));

    EXPECT_TRUE(binding->tlsPeerVerified());
    EXPECT_FALSE(binding->identityConfirmed());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "TLS established via bundled OpenSSL; protocol=TLSv1.2; "
              "cipher=ECDHE-ECDSA-AES128-GCM-SHA256; certificate verified and VIN/gateway pin checked.");

    QByteArray received;
    bool ended = false;
    channel->listen({[&](QByteArray chunk) { received += chunk; }, [](std::exception_ptr) {}, [&] { ended = true; }});
    QByteArray frame = QByteArray::fromHex("02FD000500000007");
    QByteArray large(300'000, '\0');
    for (int i = 0; i < large.size(); ++i) {
        // Byte i is i*7 cut to a char, so the block has no long runs of one value and any
        // reordering or loss shows in the comparison.
        large[i] = static_cast<char>(i * 7);
    }
    channel->add(frame);
    channel->add(large);
    const QByteArray expected = frame + large;
    // Chunks may arrive split or joined differently from the adds, so the test waits for the total
    // size and then compares the concatenation.
    waitUntil([&] { return received.size() >= expected.size(); });
    EXPECT_EQ(received, expected);

    const qint64 pid = channel->workerProcessId();
    channel->destroy();
    // A second destroy must return without throwing on the already closed channel.
    channel->destroy();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(reaped(pid));
    // add is called inside a coroutine so runSyncError can turn its exception into text.
    EXPECT_EQ(runSyncError([&]() -> QCoro::Task<> {
                  channel->add(frame);
                  co_return;
              }()),
              "SocketException: TLS transport is closed.");

    // The request comes first, then one data line per add. The timeout is sent in seconds, so 5000
    // ms becomes 5.0, and certificateDer is null because no pin is stored.
    const auto lines = fileLines(record);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"host":"169.254.10.2","port":13400,"source":"169.254.10.1","timeout":5.0,)"
                        R"("certificateDer":null})");
    EXPECT_EQ(lines[1], R"({"data":")" + frame.toBase64().toStdString() + R"("})");
    // The channel ends the worker by killing it, never with a close command.
    for (const auto& line : lines) {
        EXPECT_THAT(line, ::testing::Not(HasSubstr("close")));
    }
}

// With a pin saved for the vehicle, the request carries that certificate as Base64 in
// certificateDer.
TEST_F(VehicleTlsChannelTest, theRequestCarriesTheSavedPinAsStored) {
    store.save(kPinnedVin, 0x1059, gatewayDer);
    setMode("ready");
    auto channel = makeChannel();
    runSync(connect(channel));
    channel->destroy();
    const auto lines = fileLines(record);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], R"({"host":"169.254.10.2","port":13400,"source":"169.254.10.1","timeout":5.0,)"
                        R"("certificateDer":")" +
                            gatewayDer.toBase64().toStdString() + R"("})");
}

// Every case must fail connect, close the channel, let the worker be reaped and write no log line.
// The vehicle_tls folder is cleared per case so a pin saved in one case does not reach the next.
TEST_F(VehicleTlsChannelTest, failuresBeforeTheReadyMessageFailConnectAndEndTheWorker) {
    const QByteArray otherDer = test::makeSelfSignedCertificate("impostor").certificateDer;
    const std::string changed =
        "HandshakeException: Vehicle TLS certificate changed or is outside its validity period.";
    std::string noBase64 = readyLine(gatewayDer);
    // The key and opening quote take 18 characters, so this overwrites the first four Base64
    // characters of the certificate with characters outside Base64.
    noBase64.replace(noBase64.find("\"certificateDer\":\"") + 18, 4, "!!!!");
    struct Case {
        const char* name;
        std::string mode;
        std::string ready;
        bool pinOther;
        std::string error;
    };
    // A window that ended an hour ago or starts in an hour fails with the same message as a
    // certificate that differs from the pin.
    const Case cases[] = {
        {"error line, then exit", "error", {}, false, "HandshakeException: Vehicle TLS: TimeoutError: timed out"},
        {"not JSON", "nonjson", {}, false, "FormatException: Vehicle TLS transport sent a line that is not JSON."},
        {"exit without a word", "exit", {}, false, "HandshakeException: Vehicle TLS transport stopped."},
        {"ready line not an object", "ready", "[true]", false,
         "FormatException: Vehicle TLS transport sent a line that is not a JSON object."},
        {"certificate not Base64", "ready", noBase64, false,
         "FormatException: Vehicle TLS transport reported a certificate that is not Base64."},
        {"ready without times", "ready", R"({"ready":true,"certificateDer":""})", false,
         "FormatException: Missing member 'start'."},
        {"certificate other than the pin", "ready", {}, true, changed},
        {"certificate expired", "ready", readyLine(gatewayDer, -48h, -1h), false, changed},
        {"certificate not yet valid", "ready", readyLine(gatewayDer, 1h, 48h), false, changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder.path() / "vehicle_tls");
        if (c.pinOther) {
            store.save(kPinnedVin, 0x1059, otherDer);
        }
        setMode(c.mode, c.ready);
        auto channel = makeChannel();
        auto task = connect(channel);
        // Taken right after connect starts, before awaiting, so the pid is known even after the
        // channel has killed the worker.
        const qint64 pid = channel->workerProcessId();
        EXPECT_EQ(runSyncError(std::move(task)), c.error);
        EXPECT_TRUE(channel->isClosed());
        EXPECT_TRUE(reaped(pid));
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST_F(VehicleTlsChannelTest, theLineLimitHoldsForFinishedAndUnfinishedLines) {
    struct Case {
        const char* length;
        const char* end;
        const char* error;
    };
    // The worker stops after the line, and its end ends an unfinished line too: a line within the
    // limit is collected whole and then read, one over it is refused.
    const Case cases[] = {
        {"2097152", "\n", "FormatException: Vehicle TLS transport sent a line that is not JSON."},
        {"2097152", "", "FormatException: Vehicle TLS transport sent a line that is not JSON."},
        {"2097153", "\n", "FormatException: TLS transport frame too large."},
        {"2097153", "", "FormatException: TLS transport frame too large."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.length) + (c.end[0] ? " with a line feed" : " unfinished"));
        setMode("longline");
        // Length and ending of the worker's one long line; an empty ending leaves the line
        // unfinished when the worker stops.
        setWorker("KELVARA_FAKE_WORKER_LINE_LENGTH", c.length);
        setWorker("KELVARA_FAKE_WORKER_LINE_END", c.end);
        auto channel = makeChannel();
        EXPECT_EQ(runSyncError(connect(channel)), c.error);
    }
}

// A missing program fails before any process starts, so workerProcessId stays 0. A file that is
// not a program fails to start.
TEST_F(VehicleTlsChannelTest, aMissingOrBrokenWorkerProgramStartsNothing) {
    setMode("ready");
    auto missing = makeChannel(folder.path() / "vehicle_tls" / "kelvara_vehicle_tls");
    EXPECT_EQ(runSyncError(connect(missing)), "HandshakeException: The bundled vehicle TLS transport is missing. "
                                              "Reinstall the complete Kelvara app folder.");
    EXPECT_EQ(missing->workerProcessId(), 0);

    const auto notProgram = folder.path() / "not_a_program";
    std::ofstream(notProgram) << "plain text";
    EXPECT_THAT(runSyncError(connect(makeChannel(notProgram))),
                HasSubstr("HandshakeException: The vehicle TLS transport could not be started: "));
    // No record file proves that the plain-text file never ran as the worker.
    EXPECT_FALSE(std::filesystem::exists(record));
}

// At 4999 ms after connect the channel is still open. The next millisecond reaches the 5000 ms
// connect timeout, connect fails with a TimeoutException, and the worker is killed and reaped.
TEST_F(VehicleTlsChannelTest, aSilentWorkerTimesOutAfterTheConnectTimeout) {
    auto [channel, task, pid] = connectToSilentWorker();
    clock.advance(4999ms);
    spinEventLoop(); // what the advance set off runs; the clock alone decides the time-out
    EXPECT_FALSE(channel->isClosed());
    clock.advance(1ms);
    EXPECT_EQ(runSyncError(std::move(task)),
              "TimeoutException after 0:00:05.000000: Vehicle TLS transport did not report ready.");
    EXPECT_TRUE(reaped(pid));
}

// destroy during connect fails the pending connect as cancelled and kills the worker; connecting
// the destroyed channel again fails the same way.
TEST_F(VehicleTlsChannelTest, destroyWhileConnectingCancelsAndKillsTheWorker) {
    auto [channel, task, pid] = connectToSilentWorker();
    channel->destroy();
    EXPECT_EQ(runSyncError(std::move(task)), "HandshakeException: TLS connection cancelled.");
    EXPECT_TRUE(reaped(pid));
    // A destroyed channel is never reused.
    EXPECT_EQ(runSyncError(connect(channel)), "HandshakeException: TLS connection cancelled.");
}

TEST_F(VehicleTlsChannelTest, destroyLeavesTheKilledWorkerToTheEventLoopToReap) {
    auto silent = connectToSilentWorker();
    silent.channel->destroy();
    // Killed but not reaped yet: destroy returned without waiting for the worker to end.
    EXPECT_FALSE(processGone(silent.pid));
    // The event loop reaps the killed worker later, after destroy has returned.
    EXPECT_TRUE(reaped(silent.pid));
    EXPECT_THAT(runSyncError(std::move(silent.task)), HasSubstr("TLS connection cancelled."));
}

// The ready line and what follows it arrive in one read; all of it reaches the subscriber in
// order, although it subscribes only after connect.
TEST_F(VehicleTlsChannelTest, linesOfOneReadAreAllDeliveredInOrderBeforeSubscribing) {
    // The lines end with CRLF, LF and a bare CR, and they include a second ready member, an empty
    // data value and an unknown member. Each data value is delivered, the empty one as an empty
    // chunk, and the unknown line produces nothing.
    const std::string after = std::string(R"({"data":"AQID"})") + "\r\n" + R"({"ready":true,"data":"BQ=="})" + "\n" +
                              R"({"data":""})" + "\r" + R"({"unknown":1})" + "\n" + R"({"data":"BAU="})" + "\n";
    // closed mode sends a closing line after these, which ends the stream with a SocketException
    // and then end.
    setMode("closed", {}, after);
    auto channel = makeChannel();
    runSync(connect(channel));
    // Everything is read by the time the worker's closing line has closed the channel.
    ASSERT_TRUE(waitUntil([&] { return channel->isClosed(); }));
    StreamLog stream;
    // Events buffered before anyone subscribed are replayed to this late subscriber, including the
    // error and end.
    channel->listen(stream.handlers());
    EXPECT_THAT(stream.events, ElementsAre("data 010203", "data 05", "data ", "data 0405",
                                           "error SocketException: Vehicle closed the TLS connection.", "end"));
    EXPECT_TRUE(channel->isClosed());
}

// After ready, a failure reaches a subscriber as one error followed by end. An error member that
// is not text is shown as compact JSON, and data on the same line as an error is not delivered.
TEST_F(VehicleTlsChannelTest, failuresAfterTheReadyMessageReachTheStream) {
    struct Case {
        const char* name;
        std::string mode;
        std::string after;
        std::string error;
    };
    const Case cases[] = {
        {"error line", "ready",
         R"({"error":"ValueError: bad"})"
         "\n",
         "HandshakeException: Vehicle TLS: ValueError: bad"},
        {"error that is no text", "ready",
         R"({"error":{"code":1},"data":"AA=="})"
         "\n",
         R"(HandshakeException: Vehicle TLS: {"code":1})"},
        {"data not Base64", "ready",
         R"({"data":"A"})"
         "\n",
         "FormatException: Vehicle TLS transport sent data that is not Base64."},
        {"not JSON", "ready", "{\n", "FormatException: Vehicle TLS transport sent a line that is not JSON."},
        {"worker exits", "exit", "", "HandshakeException: Vehicle TLS transport stopped."},
        {"closed line before exit", "closed", "", "SocketException: Vehicle closed the TLS connection."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setMode(c.mode, {}, c.after);
        // Every case gets a valid ready line through this variable, so modes such as exit still
        // pass connect before they fail on the stream.
        setWorker("KELVARA_FAKE_WORKER_BEFORE_EXIT", readyLine(gatewayDer) + "\n");
        auto channel = makeChannel();
        runSync(connect(channel));
        StreamLog stream;
        channel->listen(stream.handlers());
        // Waits for the close rather than a fixed time, so the events are checked only once the
        // channel has finished.
        waitUntil([&] { return channel->isClosed(); });
        EXPECT_THAT(stream.events, ElementsAre("error " + c.error, "end"));
    }
}

// fromReadyMessage decodes the certificate from Base64 and reads its validity from epoch seconds,
// with the fractional start shown to milliseconds as .000. An absent issuer becomes empty text.
// pem wraps the whole Base64 on a single line, and sha1 is 20 raw bytes.
TEST(TransportCertificateTest, showsTheReadyMessageAsACertificate) {
    const QByteArray der = test::makeSelfSignedCertificate("gateway").certificateDer;
    Json ready = Json::object();
    ready["ready"] = true;
    ready["certificateDer"] = der.toBase64().toStdString();
    ready["start"] = 1700000000.0004;
    ready["end"] = 1800000000;
    ready["subject"] = "CN=gateway";
    const auto certificate = TransportCertificate::fromReadyMessage(ready);
    EXPECT_EQ(certificate.der(), der);
    EXPECT_EQ(certificate.pem(),
              "-----BEGIN CERTIFICATE-----\n" + der.toBase64().toStdString() + "\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(certificate.sha1().size(), 20);
    EXPECT_EQ(certificate.subject(), "CN=gateway");
    EXPECT_EQ(certificate.issuer(), "");
    EXPECT_EQ(formatIso8601(certificate.validFrom()), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(formatIso8601(certificate.validUntil()), "2027-01-15T08:00:00.000Z");
}

} // namespace
} // namespace kelvara
