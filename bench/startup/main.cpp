// Start-up of the desktop program beside a bare Qt Widgets window with one label, both started
// the same way, interleaved, as users run them: on an X server (an Xvfb of the bench's own) with
// a private session bus that carries an unlocked gnome-keyring secret service. Measured are the
// time from exec to the first drawn frame (the program's first frame is its sign-in screen;
// goal: at most 1.5 times the bare window's) and the resident memory once idle (the program
// signed in on its main window; goal: at most the bare window's + 30 MB). The first frame on
// the offscreen platform without a session bus follows for comparison. A probe library
// preloaded into both reports the moments; the program signs in against the loopback identity
// fake that this bench serves.
#include "app/plain_http_front.h"
#include "core/atomic_file.h"
#include "kit/child_process.h"
#include "kit/secret_service.h"
#include "kit/temp_dir.h"
#include "localcloud/local_identity_service.h"
#include "platform/loopback_server_certificate.h"
#include "kelvara_build_paths.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using kelvara::ChildOptions;
using kelvara::ChildProcess;
using kelvara::Json;
using kelvara::localcloud::LocalIdentityService;
using kelvara::test::loopbackServerCertificate;
using kelvara::test::TempDir;
using Environment = std::vector<std::pair<std::string, std::string>>;

constexpr int kRounds = 7;
constexpr int kRunLimitMs = 60000;
constexpr auto kServiceStartLimit = std::chrono::seconds(10);
constexpr const char* kEmail = "bench@workshop.test";
constexpr const char* kPassword = "bench password 5";

long long monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::string requireProgram(const char* name) {
    const std::string path = QStandardPaths::findExecutable(QString::fromUtf8(name)).toStdString();
    if (path.empty()) {
        throw std::runtime_error(std::string(name) + " is not installed (scripts/install-deps.sh installs it)");
    }
    return path;
}

/// Starts a service that leads a process group of its own, so that whatever it starts in turn
/// (the bus activates the accessibility bus, for one) ends with it.
std::unique_ptr<ChildProcess> startService(std::vector<std::string> argv, Environment environment = {}) {
    return std::make_unique<ChildProcess>(
        ChildOptions{.argv = std::move(argv), .environment = std::move(environment), .ownProcessGroup = true});
}

/// The first line a service prints once it is ready (Xvfb its display number, the bus its address).
std::string readinessLine(ChildProcess& service, const char* what) {
    const auto line = service.readLine(kServiceStartLimit);
    if (!line || line->empty()) {
        throw std::runtime_error(std::string(what) + " ended before it was ready");
    }
    return *line;
}

/// A user's desktop session of its own: an X server, a session bus and a gnome-keyring secret
/// service on it, its login keyring unlocked and kept below `home`. Every service is ended by its
/// PID, with what it started, when the session goes.
class DesktopSession {
public:
    explicit DesktopSession(const std::filesystem::path& home) {
        for (const char* folder : {"home", "data", "config", "run"}) {
            std::filesystem::create_directories(home / folder);
        }
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        m_environment = {{"HOME", (home / "home").string()},
                         {"XDG_DATA_HOME", (home / "data").string()},
                         {"XDG_CONFIG_HOME", (home / "config").string()},
                         {"XDG_RUNTIME_DIR", (home / "run").string()}};
        m_xServer = startService(
            {requireProgram("Xvfb"), "-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp"});
        m_environment.emplace_back("DISPLAY", ":" + readinessLine(*m_xServer, "Xvfb"));
        m_bus = startService({requireProgram("dbus-daemon"), "--session", "--nofork", "--print-address=1"},
                             m_environment);
        const std::string busAddress = readinessLine(*m_bus, "dbus-daemon");
        m_environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", busAddress);
        m_keyring = startService(
            {requireProgram("gnome-keyring-daemon"), "--foreground", "--unlock", "--components=secrets"},
            m_environment);
        // A login keyring made with an empty password would be left locked, and its first write
        // would wait on a password prompt, so the bench gives it one as a login session does.
        m_keyring->write("kelvara-bench-keyring");
        m_keyring->closeInput();
        waitForSecretService(busAddress);
    }

    /// What the programs run with besides the bench's own settings.
    const Environment& environment() const { return m_environment; }

private:
    static void waitForSecretService(const std::string& busAddress) {
        const auto deadline = std::chrono::steady_clock::now() + kServiceStartLimit;
        while (!kelvara::test::secretServiceRegistered(busAddress)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                throw std::runtime_error("the gnome-keyring secret service did not appear on the session bus");
            }
            QThread::msleep(20);
        }
    }

    Environment m_environment;
    // Declared in start order, so that they end in reverse.
    std::unique_ptr<ChildProcess> m_xServer;
    std::unique_ptr<ChildProcess> m_bus;
    std::unique_ptr<ChildProcess> m_keyring;
};

struct Run {
    long long startedNs{0};
    std::map<std::string, long long> values; ///< the probe's "name=value" lines
};

/// How a program under measurement is started.
struct Setup {
    const char* name;
    Environment environment;
    std::vector<std::string> removed{}; ///< variables of the bench's environment it does not inherit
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

    /// As users run the programs: on the X server, with the session bus and its keyring.
    Setup desktopSession() const {
        Environment environment = m_session.environment();
        environment.emplace_back("QT_QPA_PLATFORM", "xcb");
        return {.name = "X server and session bus with keyring", .environment = std::move(environment)};
    }

    /// Without a display or a session bus; the folders are the session's all the same.
    Setup offscreen() const {
        Environment environment;
        for (const auto& [name, value] : m_session.environment()) {
            if (name != "DISPLAY" && name != "DBUS_SESSION_BUS_ADDRESS") {
                environment.emplace_back(name, value);
            }
        }
        environment.emplace_back("QT_QPA_PLATFORM", "offscreen");
        return {.name = "offscreen, no session bus",
                .environment = std::move(environment),
                .removed = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}};
    }

    /// Starts `program` with the probe in `mode` and serves the fake until it exits.
    std::optional<Run> run(const char* program, const char* mode, const Setup& setup) {
        QProcess process;
        process.setProcessEnvironment(environmentFor(mode, setup));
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
    QProcessEnvironment environmentFor(const char* mode, const Setup& setup) const {
        auto environment = QProcessEnvironment::systemEnvironment();
        for (const auto& name : setup.removed) {
            environment.remove(QString::fromStdString(name));
        }
        for (const auto& [name, value] : setup.environment) {
            environment.insert(QString::fromStdString(name), QString::fromStdString(value));
        }
        environment.insert("LD_PRELOAD", KELVARA_STARTUP_PROBE);
        environment.insert("KELVARA_PROBE_MODE", mode);
        environment.insert("KELVARA_PROBE_EMAIL", kEmail);
        environment.insert("KELVARA_PROBE_PASSWORD", kPassword);
        environment.insert("KELVARA_DEPLOYMENT", QString::fromStdString((m_home / "deployment.json").string()));
        return environment;
    }

    LocalIdentityService m_identity{loopbackServerCertificate()};
    kelvara::test::PlainHttpFront m_front;
    TempDir m_home;
    DesktopSession m_session{m_home.path()};
};

double medianMs(std::vector<long long> values) {
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[values.size() / 2]) / 1e6;
}

/// Medians of exec to first frame over interleaved rounds, so that a slower moment of the machine
/// weighs on both alike; false when a run failed.
bool reportFirstFrames(Bench& bench, const Setup& setup) {
    std::vector<long long> bare;
    std::vector<long long> desktop;
    for (int round = 0; round < kRounds; ++round) {
        const auto bareRun = bench.run(KELVARA_BARE_WINDOW, "frame", setup);
        const auto desktopRun = bench.run(KELVARA_DESKTOP_PROGRAM, "frame", setup);
        if (!bareRun || !desktopRun) {
            return false;
        }
        bare.push_back(bareRun->values.at("first_frame_ns") - bareRun->startedNs);
        desktop.push_back(desktopRun->values.at("first_frame_ns") - desktopRun->startedNs);
    }
    const double bareMs = medianMs(bare);
    const double desktopMs = medianMs(desktop);
    std::printf("exec to first frame, %s (median of %d): sign-in window %.1f ms, bare window %.1f ms, "
                "ratio %.2f (goal <= 1.50)\n",
                setup.name, kRounds, desktopMs, bareMs, desktopMs / bareMs);
    return true;
}

bool reportIdleMemory(Bench& bench, const Setup& setup) {
    const auto bareIdle = bench.run(KELVARA_BARE_WINDOW, "idle", setup);
    const auto desktopIdle = bench.run(KELVARA_DESKTOP_PROGRAM, "signin", setup);
    if (!bareIdle || !desktopIdle || !bareIdle->values.count("rss_kb") || !desktopIdle->values.count("rss_kb")) {
        return false;
    }
    const double bareMb = static_cast<double>(bareIdle->values.at("rss_kb")) / 1024.0;
    const double desktopMb = static_cast<double>(desktopIdle->values.at("rss_kb")) / 1024.0;
    std::printf("idle resident memory, %s: signed-in main window %.1f MB, bare window %.1f MB, "
                "difference %+.1f MB (goal <= +30 MB)\n",
                setup.name, desktopMb, bareMb, desktopMb - bareMb);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    try {
        Bench bench;
        const Setup session = bench.desktopSession();
        // The sign-in comes last: from then on the keyring holds a session that the program restores.
        const bool measured = reportFirstFrames(bench, session) && reportFirstFrames(bench, bench.offscreen()) &&
                              reportIdleMemory(bench, session);
        return measured ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "startup bench: %s\n", error.what());
        return 1;
    }
}
