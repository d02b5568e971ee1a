// The demonstration bench's cloud: serves every API the program talks to on one HTTPS listener
// on 127.0.0.1, writes the deployment settings pointing at it, and runs until SIGTERM or SIGINT.
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/async.h"
#include "localcloud/local_cloud.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

using namespace kelvara;
using namespace kelvara::localcloud;

namespace {

// Upper bound for a certificate or key file: 1,048,576 bytes. readPem checks it before reading, so
// an oversized file is refused without being loaded.
constexpr const char* kProgram = "kelvara_local_cloud";
constexpr std::uintmax_t kMaxPemBytes = 1024 * 1024;

/// A wrong command line: the message goes to stderr and the program exits with 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The two ends of the socket pair made by quitOnStopSignals. The signal handler writes into end 0
// and the event loop's notifier reads end 1. Both stay -1 until the pair exists.
int g_signalPipe[2] = {-1, -1};

void onStopSignal(int) {
    const char byte = 1;
    // Only the write is async-signal-safe; the event loop does the rest.
    [[maybe_unused]] const auto written = ::write(g_signalPipe[0], &byte, 1);
}

/// Quits `app` on SIGTERM or SIGINT through a socket pair the event loop watches.
void quitOnStopSignals(QCoreApplication& app) {
    // SOCK_CLOEXEC keeps these descriptors out of any program this process executes. A failure
    // throws SocketError, which main turns into exit code 1.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) {
        throw SocketError("Cannot create the signal socket pair.");
    }
    // The notifier is parented to app, so it lives as long as the application. Each wake-up drains
    // one byte and asks the loop to quit.
    auto* notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(g_signalPipe[1], &byte, 1);
        app.quit();
    });
    // The handlers are installed only after the notifier is connected, so a signal arriving from
    // here on already has a reader. SA_RESTART resumes system calls the signal interrupts instead
    // of making them fail.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

std::string readPem(const std::filesystem::path& file) {
    std::error_code error;
    // The size is checked before the read. A missing or unreadable file fails as FileSystemError,
    // and a file over kMaxPemBytes, such as 2,000,000 bytes, fails as FormatError; both end in
    // exit code 2 through readCommandLine.
    const auto size = std::filesystem::file_size(file, error);
    if (error) {
        throw FileSystemError("Cannot read the file (" + error.message() + ")", file.string());
    }
    if (size > kMaxPemBytes) {
        throw FormatError("The file " + file.string() + " is larger than a PEM file can be.");
    }
    return readFile(file);
}

// An absent option and one given an empty value both fail here. The message uses the option's
// first name, for example "--folder is required".
std::string required(const QCommandLineParser& parser, const QCommandLineOption& option) {
    const std::string value = parser.value(option).toStdString();
    if (value.empty()) {
        throw UsageError("--" + option.names().front().toStdString() + " is required");
    }
    return value;
}

// Parses the text as a 64-bit number and accepts only 0 to maximum. For the port, "8443" passes,
// while "-1", "70000" and "12ab" all throw UsageError.
std::int64_t nonNegativeNumber(const std::string& text, const std::string& name, std::int64_t maximum) {
    bool ok = false;
    const qlonglong value = QString::fromStdString(text).toLongLong(&ok);
    if (!ok || value < 0 || value > maximum) {
        throw UsageError("--" + name + " must be a whole number from 0 to " + std::to_string(maximum));
    }
    return value;
}

struct CommandLine {
    LocalCloudOptions options;
    ServerCertificate certificate;
};

// Builds the cloud's options and certificate from the command line. It throws UsageError for a
// missing value, an out-of-range number or a positional argument; main reports any exception from
// here with exit code 2.
CommandLine readCommandLine(const QCoreApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription("Serves the demonstration bench's cloud services on 127.0.0.1.");
    parser.addHelpOption();
    const QCommandLineOption folder("folder", "Folder for deployment.json and the reports.", "dir");
    const QCommandLineOption certificate("certificate", "The server's PEM certificate.", "file");
    const QCommandLineOption key("key", "The server's PEM private key.", "file");
    const QCommandLineOption port("port", "TCP port (0 or absent: a free one).", "port", "0");
    const QCommandLineOption email("account-email", "E-mail of the demo account.", "email");
    const QCommandLineOption password("account-password", "Password of the demo account.", "password");
    const QCommandLineOption balance("voucher-balance", "Tests the demo account starts with.", "n");
    const QCommandLineOption storage("storage-endpoint", "The storage emulator's address.", "url");
    const QCommandLineOption bucket("storage-bucket", "The storage emulator's bucket.", "name");
    const QCommandLineOption tables("tables-endpoint", "The table emulator's address.", "url");
    const QCommandLineOption grant("company-grant",
                                   "A simulator scenario whose batteryController the company "
                                   "authorization hands out.",
                                   "file");
    parser.addOptions({folder, certificate, key, port, email, password, balance, storage, bucket, tables, grant});
    // process() handles --help itself and exits the process on options it does not recognise,
    // before any of the checks below run.
    parser.process(app);
    if (!parser.positionalArguments().isEmpty()) {
        throw UsageError("unexpected argument " + parser.positionalArguments().front().toStdString());
    }
    CommandLine line;
    line.options.folder = std::filesystem::absolute(required(parser, folder));
    // The port has the default "0", so it skips required(). After the range check the value fits
    // in uint16_t, and 0 asks for a free port.
    line.options.port = static_cast<std::uint16_t>(nonNegativeNumber(parser.value(port).toStdString(), "port", 65535));
    line.options.accountEmail = required(parser, email);
    line.options.accountPassword = required(parser, password);
    line.options.voucherBalance = nonNegativeNumber(required(parser, balance), "voucher-balance", 1'000'000);
    line.options.storageEndpoint = required(parser, storage);
    line.options.storageBucket = required(parser, bucket);
    line.options.tablesEndpoint = required(parser, tables);
    // The grant is read only when the option is present; an empty value given to it still fails in
    // required().
    if (parser.isSet(grant)) {
        line.options.companyGrant = CompanyGrant::fromScenarioFile(required(parser, grant));
    }
    // Both PEM files are read last, after every other option has been checked.
    line.certificate.certificatePem = readPem(required(parser, certificate));
    line.certificate.privateKeyPem = readPem(required(parser, key));
    return line;
}

void logLine(const std::string& text) {
    std::cerr << kProgram << ": " << text << std::endl;
}

} // namespace

int main(int argc, char** argv) {
    // QPdfWriter needs a GUI application, but this program never shows a window.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    std::optional<CommandLine> line;
    try {
        line = readCommandLine(app);
    } catch (const std::exception& error) {
        std::cerr << kProgram << ": " << error.what() << "\n";
        return 2;
    }
    try {
        std::filesystem::create_directories(line->options.folder);
        quitOnStopSignals(app);
        // The folder is copied because options is moved into the cloud on the next line, and the
        // deployment file is still written into it afterwards.
        const auto folder = line->options.folder;
        LocalCloud cloud(std::move(line->options), std::move(line->certificate), logLine);
        // deployment.json comes from the constructed cloud's own settings and is replaced
        // atomically. Only after that is "ready" printed, so a reader waiting for that line finds
        // the finished file.
        writeFileAtomically(folder / "deployment.json", dumpPretty(cloud.deploymentSettings()) + "\n");
        std::cout << "ready " << cloud.origin() << std::endl;
        // The table creation is detached: main does not wait for its result before entering the
        // event loop.
        detach(cloud.createRegistrationTables());
        // Returns once a stop signal makes the notifier call quit(). The cloud is destroyed when
        // this scope ends.
        const int code = app.exec();
        logLine("stopped");
        return code;
    } catch (const std::exception& error) {
        std::cerr << kProgram << ": " << error.what() << "\n";
        return 1;
    }
}
