// The full Volvo readout of the test controller against the DoIP gateway simulator (no reply
// delays) beside its physical limit, measured in the same run and interleaved with it: a bare
// loop doing the I/O the readout must do (the same atomic rewrites of the same sizes in the same
// folders, with the same file and folder syncs, the trace and events bytes appended one write
// per step, the same syncs of them) plus the same DoIP round trips made with a DoipClient session
// (the bench limit) and with a bare C client against a bare C responder (the bare C limit). Prints
// the medians and the readout's ratio to both limits (goals: at most 1.15 of the bench limit on
// disk, 1.6 in memory), with the support folder on the temporary folder's disk and in memory
// (/dev/shm). Then the readout started by a logger
// that remembers a full application log (2,000 lines, copied into the new trace) beside one that
// remembers one line (goal: at most 1.10). Then the same for synthetic profiles of
// 50, 170 and 500 reads: the cost per read must not grow with the reads already done (goal: at
// 500 reads at most 1.15 times the cost per read at 50, nine runs each). Then the readout with
// 10,000 earlier records in each records folder (scans/, diagnostic_queue/) beside one with none,
// interleaved (goal: at most 1.10). Every thread runs on one CPU (one_cpu.h).
#include "core/append_file.h"
#include "core/atomic_file.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/paths.h"
#include "protocol/doip/doip_client.h"
#include "journal/diagnostic_journal.h"
#include "journal/diagnostic_redaction.h"
#include "journal/logger_service.h"
#include "brands/response_record.h"
#include "session/scan_controller.h"
#include "sim/doip_gateway_simulator.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"
#include "../bare_doip.h"
#include "../one_cpu.h"
#include "kelvara_build_paths.h"

#include <QCoreApplication>

#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using WallClock = std::chrono::steady_clock;
using namespace kelvara;

constexpr int kTarget = 0x1A01;
constexpr const char* kMemoryFolder = "/dev/shm";
constexpr std::size_t kEarlierRecords = 10'000;

Json asset(const std::string& relative) {
    return parseJson(readFile(std::filesystem::path(KELVARA_SOURCE_DIR) / relative), relative);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Work>
double microsecondsOf(Work&& work) {
    const auto started = WallClock::now();
    work();
    return std::chrono::duration<double, std::micro>(WallClock::now() - started).count();
}

QCoro::Task<> rawRoundTrips(DoipConnectionOptions options, std::vector<ReadPlanEntry> plan) {
    auto client = std::make_shared<DoipClient>(options, LogSink());
    auto connecting = client->connect();
    co_await std::move(connecting);
    for (const auto& read : plan) {
        auto reading = client->readDid(read.target, read.did);
        const auto reply = co_await std::move(reading);
        (void)reply;
    }
    auto closing = client->close();
    co_await std::move(closing);
}

/// The same session with blocking C sockets against the bare responder: what the round trips
/// cost without any product code on either side.
void bareRoundTrips(std::uint16_t port, unsigned tester, const std::vector<ReadPlanEntry>& plan) {
    bench::BareDoipClient client(port, tester);
    for (const auto& read : plan) {
        client.readDid(static_cast<unsigned>(read.target), static_cast<unsigned>(read.did));
    }
}

/// The I/O a finished readout did, taken from its files: every capture rewrite (the capture at
/// each step, rebuilt from the final one with the responses of that step), the manifest, and the
/// trace and events bytes.
struct RequiredIo {
    std::filesystem::path scans;
    std::filesystem::path queue;
    std::vector<std::string> captureRewrites;
    std::string manifest;
    std::string traceHeader;
    std::string trace;
    std::string events;
};

RequiredIo requiredIoOf(const ScanController& controller) {
    const auto journal = controller.journal();
    RequiredIo io;
    io.scans = journal->captureFile().parent_path();
    io.queue = journal->manifestFile().parent_path();
    const Json capture = parseJson(readFile(journal->captureFile()));
    const Json& responses = capture["responses"];
    const auto withResponses = [&](std::size_t count) {
        Json step = capture;
        step["responses"] = Json(std::vector<Json>(responses.begin(), responses.begin() + static_cast<long>(count)));
        return diagnosticJson(step);
    };
    // Created, checkpointed at the start, after every read and at finish.
    io.captureRewrites.push_back(withResponses(0));
    io.captureRewrites.push_back(withResponses(0));
    for (std::size_t i = 1; i <= responses.size(); ++i) {
        io.captureRewrites.push_back(withResponses(i));
    }
    io.captureRewrites.push_back(io.captureRewrites.back());
    io.manifest = readFile(journal->manifestFile());
    const std::string trace = readFile(journal->traceFile());
    const auto headerEnd = trace.find("--- Diagnostic attempt ---\n");
    const std::size_t split = headerEnd == std::string::npos ? trace.find('\n') + 1 : headerEnd + 27;
    io.traceHeader = trace.substr(0, split);
    io.trace = trace.substr(split);
    io.events = readFile(journal->eventsFile());
    return io;
}

/// The bare loop: what the readout's durability costs and nothing else.
void doRequiredIo(const RequiredIo& io) {
    const auto capture = io.scans / "bare.json";
    const auto manifest = io.queue / "bare.json";
    AppendFile trace(io.scans / "bare.log", AppendFile::Mode::truncate);
    trace.append(io.traceHeader);
    trace.sync();
    AppendFile events(io.scans / "bare.events.jsonl", AppendFile::Mode::truncate);
    const std::size_t steps = io.captureRewrites.size() - 2;
    const auto appendShare = [steps](AppendFile& file, const std::string& bytes, std::size_t step) {
        const std::size_t from = bytes.size() * step / steps;
        const std::size_t to = bytes.size() * (step + 1) / steps;
        file.append(std::string_view(bytes).substr(from, to - from));
    };
    writeFileAtomically(capture, io.captureRewrites[0]);
    writeFileAtomically(manifest, io.manifest);
    for (std::size_t step = 0; step < steps; ++step) {
        appendShare(trace, io.trace, step);
        appendShare(events, io.events, step);
        writeFileAtomically(capture, io.captureRewrites[step + 1]);
    }
    writeFileAtomically(capture, io.captureRewrites.back());
    trace.sync();
    events.sync();
    trace.close();
    events.close();
    writeFileAtomically(manifest, io.manifest);
}

struct Figures {
    double run = 0;
    double raw = 0;
    double bareC = 0;
    double io = 0;
    /// The bench's limit: the required I/O and the round trips of a DoipClient session.
    double limit() const { return raw + io; }
    /// The same I/O and the round trips of a bare C client and responder.
    double bareLimit() const { return bareC + io; }
};

/// Runs the readout, its bare I/O, its round trips with DoipClient and with bare C sockets in
/// turn, `runs` times, with the support folder in a fresh folder below `folder`; none when a
/// run fails.
std::optional<Figures> measure(const std::filesystem::path& folder, const sim::DoipGatewaySimulator& gateway,
                               const bench::BareDoipResponder& bareGateway, const DiagnosticProfile& profile,
                               int runs) {
    ::setenv("TMPDIR", folder.c_str(), 1);
    test::TempDir dir;
    overrideApplicationSupportFolder(dir.path());
    LoggerService logger;
    test::runSync(logger.initialize());
    const auto options = gateway.options();
    const auto plan = buildReadPlan(profile, kTarget);

    std::optional<RequiredIo> io;
    std::vector<double> runTimes;
    std::vector<double> rawTimes;
    std::vector<double> ioTimes;
    std::vector<double> bareCTimes;
    const auto tester = static_cast<unsigned>(options.testerAddress);
    // The first round warms up and records the readout's I/O; it is not counted.
    for (int i = 0; i <= runs; ++i) {
        ScanController controller(logger, nullptr);
        const double run = microsecondsOf([&] { test::runSync(controller.run("", options, profile, kTarget)); });
        if (controller.state().status != "Readout complete") {
            std::fprintf(stderr, "run %d ended as %s\n", i, controller.state().status.c_str());
            clearApplicationSupportFolderOverride();
            return std::nullopt;
        }
        if (!io) {
            io = requiredIoOf(controller);
        }
        const double bare = microsecondsOf([&] { doRequiredIo(*io); });
        const double raw = microsecondsOf([&] { test::runSync(rawRoundTrips(options, plan)); });
        const double bareC = microsecondsOf([&] { bareRoundTrips(bareGateway.port(), tester, plan); });
        if (i > 0) {
            runTimes.push_back(run);
            ioTimes.push_back(bare);
            rawTimes.push_back(raw);
            bareCTimes.push_back(bareC);
        }
    }
    clearApplicationSupportFolderOverride();
    return Figures{median(runTimes), median(rawTimes), median(bareCTimes), median(ioTimes)};
}

/// One whole readout's time in microseconds; `failed` becomes true when the readout does not complete.
double timedReadout(LoggerService& logger, const DoipConnectionOptions& options, const DiagnosticProfile& profile,
                    bool& failed) {
    ScanController controller(logger, nullptr);
    const double time = microsecondsOf([&] { test::runSync(controller.run("", options, profile, kTarget)); });
    failed = failed || controller.state().status != "Readout complete";
    return time;
}

/// A logger of its own whose memory holds `lines` lines, cycled from `sample`.
std::unique_ptr<LoggerService> loggerRemembering(const std::vector<std::string>& sample, std::size_t lines) {
    auto logger = std::make_unique<LoggerService>();
    test::runSync(logger->initialize());
    for (std::size_t i = 1; i < lines; ++i) {
        logger->write(LogLevel::debug, sample[i % sample.size()]);
    }
    return logger;
}

/// The readout started by a logger that remembers a full application log, and by one that
/// remembers only its own first line, interleaved; returns the two medians.
std::optional<std::pair<double, double>> measureFullMemory(const std::filesystem::path& folder,
                                                           const sim::DoipGatewaySimulator& gateway,
                                                           const DiagnosticProfile& profile, int runs) {
    ::setenv("TMPDIR", folder.c_str(), 1);
    test::TempDir dir;
    overrideApplicationSupportFolder(dir.path());
    const auto options = gateway.options();
    std::vector<std::string> sample;
    {
        // The lines of one readout are what an application log is mostly made of.
        LoggerService logger;
        test::runSync(logger.initialize());
        ScanController controller(logger, nullptr);
        test::runSync(controller.run("", options, profile, kTarget));
        const auto lines = logger.recentLines();
        sample.assign(lines.begin(), lines.end());
    }
    std::vector<double> full;
    std::vector<double> empty;
    bool failed = false;
    const auto timeRun = [&](LoggerService& logger) { return timedReadout(logger, options, profile, failed); };
    for (int i = 0; i <= runs && !failed; ++i) {
        const auto remembering = loggerRemembering(sample, LoggerService::kRecentLineLimit);
        const auto fresh = loggerRemembering(sample, 1);
        // The loggers' set-up leaves the caches cold: an untimed run of a third logger warms them,
        // and each timed run goes first every other round, so that neither pays for the order.
        timeRun(*loggerRemembering(sample, 1));
        double withFullMemory = 0;
        double withEmptyMemory = 0;
        if (i % 2 == 0) {
            withFullMemory = timeRun(*remembering);
            withEmptyMemory = timeRun(*fresh);
        } else {
            withEmptyMemory = timeRun(*fresh);
            withFullMemory = timeRun(*remembering);
        }
        if (i > 0) {
            full.push_back(withFullMemory);
            empty.push_back(withEmptyMemory);
        }
    }
    clearApplicationSupportFolderOverride();
    if (failed) {
        std::fprintf(stderr, "a readout started with a full memory did not complete\n");
        return std::nullopt;
    }
    return std::pair(median(full), median(empty));
}

/// `records` files in each records folder of the support folder, as earlier tests leave them.
void addEarlierRecords(const std::filesystem::path& support, std::size_t records) {
    for (const char* folder : {"scans", "diagnostic_queue"}) {
        std::filesystem::create_directories(support / folder);
        for (std::size_t i = 0; i < records; ++i) {
            std::ofstream(support / folder / ("KLV-TEST-EARLIER-" + std::to_string(i) + ".json")) << "{}\n";
        }
    }
    // On the disk before the timed runs: their first folder sync would otherwise write them all.
    ::sync();
}

/// The readout with a support folder whose records folders hold `kEarlierRecords` earlier
/// records each, and with one that holds none, interleaved; returns the two medians.
std::optional<std::pair<double, double>> measureEarlierRecords(const std::filesystem::path& folder,
                                                               const sim::DoipGatewaySimulator& gateway,
                                                               const DiagnosticProfile& profile, int runs) {
    ::setenv("TMPDIR", folder.c_str(), 1);
    const test::TempDir crowded;
    const test::TempDir empty;
    addEarlierRecords(crowded.path(), kEarlierRecords);
    // A logger opens its journals in the support folder it was initialized in.
    const auto loggerIn = [](const std::filesystem::path& support) {
        overrideApplicationSupportFolder(support);
        auto logger = std::make_unique<LoggerService>();
        test::runSync(logger->initialize());
        return logger;
    };
    const auto crowdedLogger = loggerIn(crowded.path());
    const auto emptyLogger = loggerIn(empty.path()); // and the support folder stays the empty one
    const auto options = gateway.options();
    std::vector<double> withRecords;
    std::vector<double> withNone;
    bool failed = false;
    const auto timeRun = [&](LoggerService& logger) { return timedReadout(logger, options, profile, failed); };
    // The first round opens each folder once, as a program start does; it is not counted.
    for (int i = 0; i <= runs && !failed; ++i) {
        const bool crowdedFirst = i % 2 == 0;
        const double first = timeRun(crowdedFirst ? *crowdedLogger : *emptyLogger);
        const double second = timeRun(crowdedFirst ? *emptyLogger : *crowdedLogger);
        if (i > 0) {
            withRecords.push_back(crowdedFirst ? first : second);
            withNone.push_back(crowdedFirst ? second : first);
        }
    }
    clearApplicationSupportFolderOverride();
    if (failed) {
        std::fprintf(stderr, "a readout beside earlier records did not complete\n");
        return std::nullopt;
    }
    return std::pair(median(withRecords), median(withNone));
}

bool isMemoryFolder(const std::filesystem::path& folder) {
    constexpr long kTmpfsMagic = 0x01021994;
    struct statfs info {};
    return ::statfs(folder.c_str(), &info) == 0 && static_cast<long>(info.f_type) == kTmpfsMagic;
}

/// The run's goal against the bench limit: the disk's flushes hide more of the program's own
/// work than memory does.
constexpr double kLimitGoalOnDisk = 1.15;
constexpr double kLimitGoalInMemory = 1.6;

void printFigures(const Figures& figures, double limitGoal) {
    std::printf("  median run time:             %10.1f us\n", figures.run);
    std::printf("  bare round trips:            %10.1f us\n", figures.raw);
    std::printf("  bare required I/O:           %10.1f us\n", figures.io);
    std::printf("  bare C round trips:          %10.1f us\n", figures.bareC);
    std::printf("  bench limit (I/O + DoipClient round trips): %10.1f us\n", figures.limit());
    std::printf("  bare C limit (I/O + bare C round trips):    %10.1f us\n", figures.bareLimit());
    std::printf("  ratio run / raw round trips: %10.2f\n", figures.run / figures.raw);
    std::printf("  ratio run / bench limit:     %10.3f (goal <= %.2f)\n", figures.run / figures.limit(), limitGoal);
    std::printf("  ratio run / bare C limit:    %10.3f\n", figures.run / figures.bareLimit());
    std::printf("  program's own work:          %10.1f us\n", figures.run - figures.limit());
}

/// The Volvo profile with its reads repeated until there are `reads` of them.
DiagnosticProfile syntheticProfile(const Json& volvo, std::size_t reads) {
    Json profile = volvo;
    Json requests = Json::array();
    for (std::size_t i = 0; i < reads; ++i) {
        requests.push_back(volvo["requests"][i % volvo["requests"].size()]);
    }
    profile["requests"] = std::move(requests);
    return DiagnosticProfile(profile);
}

/// The scenario's answers to "22 <did>" for every ECU, at once.
bench::BareDoipResponder::Answers bareAnswers(const Json& scenario) {
    bench::BareDoipResponder::Answers answers;
    for (const auto& ecu : scenario["ecus"]) {
        const auto address = static_cast<unsigned>(*parseHexAddress(ecu["address"]));
        for (const auto& did : ecu["dids"]) {
            const auto id = static_cast<unsigned>(*parseHexAddress(did["did"]));
            const std::string identifier = bench::bare_doip::u16(id);
            const QByteArray data = parseHexBytes(did["data"].get<std::string>()).value_or(QByteArray());
            answers[{address, "\x22" + identifier}] = "\x62" + identifier + data.toStdString();
        }
    }
    return answers;
}

struct Folder {
    const char* name;
    std::filesystem::path path;
};

} // namespace

int main(int argc, char** argv) {
    const int cpu = kelvara::bench::stayOnThisCpu();
    QCoreApplication app(argc, argv);
    // Arguments: the number of runs, and "volvo" to leave out the synthetic profiles (for profiling).
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    const bool synthetics = argc <= 2 || std::string(argv[2]) != "volvo";
    sim::DoipGatewaySimulator gateway;
    const Json scenario = asset("assets/sim/volvo_cma.json");
    gateway.loadScenario(scenario);
    // No reply delays: every answer at once, so the figures show the program, not the vehicle.
    for (const auto& [key, answer] : bareAnswers(scenario)) {
        gateway.respond(static_cast<std::uint16_t>(key.first), QByteArray::fromStdString(key.second),
                        QByteArray::fromStdString(answer));
    }
    const Json volvo = asset("assets/profiles/volvo_cma.json");
    const DiagnosticProfile profile(volvo);
    const bench::BareDoipResponder bareGateway(bareAnswers(scenario), 0x1059);

    const char* const earlier = std::getenv("TMPDIR");
    const std::optional<std::string> saved = earlier ? std::optional<std::string>(earlier) : std::nullopt;
    std::vector<Folder> folders{{"the support folder's disk", std::filesystem::temp_directory_path()}};
    if (!isMemoryFolder(folders[0].path) && isMemoryFolder(kMemoryFolder)) {
        folders.push_back({"memory, no flush latency", kMemoryFolder});
    }
    int status = 0;
    for (const Folder& folder : folders) {
        std::printf("volvo readout, %d runs of %zu reads, support folder on %s (%s), on CPU %d:\n", runs,
                    buildReadPlan(profile, kTarget).size(), folder.name, folder.path.c_str(), cpu);
        const auto figures = measure(folder.path, gateway, bareGateway, profile, runs);
        if (!figures) {
            status = 1;
            continue;
        }
        printFigures(*figures, isMemoryFolder(folder.path) ? kLimitGoalInMemory : kLimitGoalOnDisk);
        const auto memory = measureFullMemory(folder.path, gateway, profile, runs);
        if (!memory) {
            status = 1;
            continue;
        }
        std::printf("  run with %zu lines in memory: %10.1f us, with 1: %10.1f us, ratio %.3f (goal <= 1.10)\n",
                    LoggerService::kRecentLineLimit, memory->first, memory->second, memory->first / memory->second);
        const auto records = measureEarlierRecords(folder.path, gateway, profile, runs);
        if (!records) {
            status = 1;
            continue;
        }
        std::printf("  run with %zu earlier records in each records folder: %10.1f us, with none: %10.1f us, "
                    "ratio %.3f (goal <= 1.10)\n",
                    kEarlierRecords, records->first, records->second, records->first / records->second);
        if (!synthetics) {
            continue;
        }

        std::printf("  synthetic profiles (the Volvo reads repeated):\n");
        std::optional<double> perReadAtFirst;
        std::optional<double> limitPerReadAtFirst;
        for (const std::size_t reads : {50U, 170U, 500U}) {
            // Nine runs at least: fewer let one slow moment of a loaded machine move the median.
            const int syntheticRuns = 9;
            const auto synthetic = measure(folder.path, gateway, bareGateway, syntheticProfile(volvo, reads),
                                           syntheticRuns);
            if (!synthetic) {
                status = 1;
                break;
            }
            const double perRead = synthetic->run / static_cast<double>(reads);
            const double limitPerRead = synthetic->limit() / static_cast<double>(reads);
            perReadAtFirst = perReadAtFirst.value_or(perRead);
            limitPerReadAtFirst = limitPerReadAtFirst.value_or(limitPerRead);
            std::printf("  %4zu reads (%d runs): %9.1f us per read (x%.3f of 50), limit %9.1f us per read "
                        "(x%.3f of 50), run / limit %.3f\n",
                        reads, syntheticRuns, perRead, perRead / *perReadAtFirst, limitPerRead,
                        limitPerRead / *limitPerReadAtFirst, synthetic->run / synthetic->limit());
        }
        std::printf("  (goal: per read at 500 <= 1.15 x per read at 50)\n\n");
    }
    if (saved) {
        ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    return status;
}
