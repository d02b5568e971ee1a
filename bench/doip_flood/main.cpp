// A read whose gateway answers with nothing but a flood of empty frames: for each flood size, how
// long past its deadline the read ends and how many bytes its traffic log (redacted, as the journal
// takes it) grows by, beside the same read from a gateway that stays silent; over plain TCP and over
// TLS that the client runs on the socket itself (no worker). Goals: the read ends
// within 50 ms of its deadline, and the flood adds at most a few KiB to the journal. The largest flood
// outlasts the deadline, so that the read ends while frames still arrive.
#include "journal/diagnostic_redaction.h"
#include "protocol/doip/doip_client.h"
#include "protocol/doip/doip_frame.h"
#include "sim/doip_gateway_simulator.h"
#include "sim/doip_sim_peer.h"
#include "sim/sim_tls_identity.h"
#include "kit/run_sync.h"

#include <QCoreApplication>
#include <QSslCertificate>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kelvara::DoipClient;
using kelvara::sim::DoipGatewaySimulator;

constexpr std::uint16_t kTarget = 0x1A01;
constexpr std::chrono::milliseconds kDeadline = 3s;

struct Outcome {
    double pastDeadlineMs = 0;
    std::size_t journalBytes = 0;
    long long framesCounted = 0; ///< the ignored frames the log's counts add up to
    std::string error;
};

/// The N of "ignored type=4242 count=N" in `line`, 0 when it has none.
long long ignoredCount(const std::string& line) {
    static const std::string key = "ignored type=4242 count=";
    const auto at = line.find(key);
    return at == std::string::npos ? 0 : std::stoll(line.substr(at + key.size()));
}

/// One read of F190 against a gateway that sends `floodBytes` of empty frames of an unknown type
/// for the request, and never its answer; with `tls`, a TLS gateway that the client trusts as a
/// configured authority, so the client secures the socket itself.
Outcome floodedRead(qsizetype floodBytes, const std::optional<kelvara::sim::SimTlsIdentity>& tls) {
    QThread serverThread;
    serverThread.start();
    QObject serverContext;
    serverContext.moveToThread(&serverThread);
    std::unique_ptr<DoipGatewaySimulator> gateway;
    const QByteArray emptyFrame = kelvara::encodeDoipFrame(0x4242, {}, 2);
    QByteArray flood;
    flood.reserve(floodBytes);
    while (flood.size() + emptyFrame.size() <= floodBytes) {
        flood += emptyFrame;
    }
    QMetaObject::invokeMethod(
        &serverContext,
        [&gateway, &tls, flood] {
            gateway = tls ? std::make_unique<DoipGatewaySimulator>(*tls) : std::make_unique<DoipGatewaySimulator>();
            gateway->addEcu(kTarget);
            gateway->onRequest(
                [flood](kelvara::sim::DoipSimPeer& peer, kelvara::sim::DoipMessageAddresses, const QByteArray&) {
                    if (!flood.isEmpty()) {
                        peer.sendRaw(flood);
                    }
                    return true;
                });
        },
        Qt::BlockingQueuedConnection);

    Outcome outcome;
    {
        std::size_t journalBytes = 0;
        auto options = gateway->options();
        options.responseTimeout = kDeadline;
        if (tls) {
            options.securityContext = kelvara::DoipSecurityContext{
                {QSslCertificate(QByteArray::fromStdString(tls->certificatePem), QSsl::Pem)}, {}, {}};
        }
        DoipClient client(options, [&journalBytes, &outcome](const std::string& line) {
            journalBytes += kelvara::redactDiagnosticText(line).size() + 1;
            outcome.framesCounted += ignoredCount(line);
        });
        kelvara::test::runSync(client.connect(), 5s);
        const std::size_t beforeRead = journalBytes;
        const auto started = Clock::now();
        outcome.error = kelvara::test::runSyncError(client.readDid(kTarget, 0xF190, kDeadline), 60s);
        const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started);
        outcome.pastDeadlineMs = elapsed.count() - static_cast<double>(kDeadline.count());
        outcome.journalBytes = journalBytes - beforeRead;
    }
    QMetaObject::invokeMethod(
        &serverContext, [&gateway] { gateway.reset(); }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    return outcome;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const auto identity = kelvara::sim::makeSimTlsIdentity("127.0.0.1");
    bool met = true;
    for (const bool tls : {false, true}) {
        std::printf("A 3 s read flooded with empty frames over %s (goal: ends within 50 ms of its deadline, a few "
                    "KiB of log)\n",
                    tls ? "TLS on the socket" : "plain TCP");
        std::printf("%12s %18s %14s %15s  %s\n", "flood bytes", "past deadline ms", "journal bytes", "frames counted",
                    "error");
        for (const qsizetype size : {qsizetype{0}, qsizetype{1} << 20, qsizetype{4} << 20, qsizetype{16} << 20,
                                     qsizetype{64} << 20, qsizetype{256} << 20}) {
            const Outcome outcome = floodedRead(size, tls ? std::optional(identity) : std::nullopt);
            std::printf("%12lld %18.1f %14zu %15lld  %s\n", static_cast<long long>(size), outcome.pastDeadlineMs,
                        outcome.journalBytes, outcome.framesCounted, outcome.error.c_str());
            met = met && outcome.pastDeadlineMs <= 50.0 && outcome.journalBytes <= 8192;
        }
    }
    std::printf("goal %s\n", met ? "met" : "missed");
    return met ? EXIT_SUCCESS : EXIT_FAILURE;
}
