// Start-up of the desktop program beside a bare Qt Widgets window with one label, both started
// the same way in one run on the offscreen platform: the time from exec to the first drawn frame
// (the program's first frame is its sign-in screen; goal: at most 1.5 times the bare window's),
// and the resident memory once idle (the program signed in on its main window; goal: at most
// the bare window's + 40 MB). A probe library preloaded into both reports the moments; the
// program signs in against the loopback identity fake that this bench serves.
#include "app/plain_http_front.h"
#include "localcloud/local_identity_service.h"
#include "platform/loopback_server_certificate.h"
#include "core/atomic_file.h"
#include "kit/temp_dir.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using kelvara::Json;
using kelvara::localcloud::LocalIdentityService;
using kelvara::test::loopbackServerCertificate;

constexpr int kRounds = 7;
constexpr int kRunLimitMs = 60000;
constexpr const char* kEmail = "bench@workshop.test";
constexpr const char* kPassword = "bench password 5";

long long monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

struct Run {
    long long startedNs{0};
    std::map<std::string, long long> values; ///< the probe's "name=value" lines
};

class Bench {
public:
    Bench() : m_front(m_identity.server().port(), m_identity.server().certificatePem()) {
        m_identity.addUser({.email = kEmail,
                            .password = kPassword,
                            .attributes = {{"email", kEmail}, {"custom:company", "Bench Motors"}}});
        Json configuration = m_identity.cloudConfiguration();
        auto& plugin = configuration["auth"]["plugins"]["awsCognitoAuthPlugin"];
        plugin["CognitoUserPool"]["Default"]["Endpoint"] = m_front.origin() + "/";
        plugin["CredentialsProvider"]["CognitoIdentity"]["Default"]["Endpoint"] = m_front.origin() + "/";
        kelvara::writeFileAtomically(m_home / "deployment.json",
                                     kelvara::dumpPretty(Json{{"cloudConfiguration", configuration}}));
    }

    /// Starts `program` with the probe in `mode` and serves the fake until it exits.
    std::optional<Run> run(const char* program, const char* mode) {
        QProcess process;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("LD_PRELOAD", KELVARA_STARTUP_PROBE);
        environment.insert("KELVARA_PROBE_MODE", mode);
        environment.insert("KELVARA_PROBE_EMAIL", kEmail);
        environment.insert("KELVARA_PROBE_PASSWORD", kPassword);
        environment.insert("KELVARA_DEPLOYMENT", QString::fromStdString((m_home / "deployment.json").string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString((m_home / "data").string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((m_home / "config").string()));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        QEventLoop loop;
        QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(kRunLimitMs, &loop, &QEventLoop::quit);
        Run result;
        result.startedNs = monotonicNs();
        process.start(program, QStringList());
        loop.exec();
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
            std::fprintf(stderr, "%s did not finish in time\n", program);
            return std::nullopt;
        }
        const QString output = QString::fromLocal8Bit(process.readAllStandardOutput());
        for (const auto& line : output.split('\n')) {
            const auto parts = line.trimmed().split('=');
            if (parts.size() == 2) {
                result.values[parts[0].toStdString()] = parts[1].toLongLong();
            }
        }
        if (process.exitCode() != 0 || !result.values.count("first_frame_ns")) {
            std::fprintf(stderr, "%s failed (exit %d): %s%s\n", program, process.exitCode(), qPrintable(output),
                         process.readAllStandardError().constData());
            return std::nullopt;
        }
        return result;
    }

private:
    LocalIdentityService m_identity{loopbackServerCertificate()};
    kelvara::test::PlainHttpFront m_front;
    kelvara::test::TempDir m_home;
};

double medianMs(std::vector<long long> values) {
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[values.size() / 2]) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    Bench bench;
    std::vector<long long> bare;
    std::vector<long long> desktop;
    // Interleaved, so that a slower moment of the machine weighs on both alike.
    for (int round = 0; round < kRounds; ++round) {
        const auto bareRun = bench.run(KELVARA_BARE_WINDOW, "frame");
        const auto desktopRun = bench.run(KELVARA_DESKTOP_PROGRAM, "frame");
        if (!bareRun || !desktopRun) {
            return 1;
        }
        bare.push_back(bareRun->values.at("first_frame_ns") - bareRun->startedNs);
        desktop.push_back(desktopRun->values.at("first_frame_ns") - desktopRun->startedNs);
    }
    const auto bareIdle = bench.run(KELVARA_BARE_WINDOW, "idle");
    const auto desktopIdle = bench.run(KELVARA_DESKTOP_PROGRAM, "signin");
    if (!bareIdle || !desktopIdle || !bareIdle->values.count("rss_kb") || !desktopIdle->values.count("rss_kb")) {
        return 1;
    }
    const double bareMs = medianMs(bare);
    const double desktopMs = medianMs(desktop);
    const double bareMb = static_cast<double>(bareIdle->values.at("rss_kb")) / 1024.0;
    const double desktopMb = static_cast<double>(desktopIdle->values.at("rss_kb")) / 1024.0;
    std::printf("exec to first frame (median of %d): sign-in window %.1f ms, bare window %.1f ms, "
                "ratio %.2f (goal <= 1.50)\n",
                kRounds, desktopMs, bareMs, desktopMs / bareMs);
    std::printf("idle resident memory: signed-in main window %.1f MB, bare window %.1f MB, "
                "difference %+.1f MB (goal <= +40 MB)\n",
                desktopMb, bareMb, desktopMb - bareMb);
    return 0;
}
