// The full Volvo readout of the test controller against the DoIP gateway simulator (no reply
// delays), beside the same DoIP round trips made with a bare client: connect with routing, the
// profile's reads, close. Prints the median of each, and their ratio (goal: at most 1.5), with
// the support folder in the system's temporary folder. Every capture rewrite and journal sync
// waits for the disk there, so a second figure follows with the support folder in memory
// (/dev/shm, when it is a tmpfs): the same work without the disk's flush latency, which
// separates the program's own overhead from the price of durability.
#include "core/atomic_file.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/paths.h"
#include "protocol/doip/doip_client.h"
#include "journal/logger_service.h"
#include "brands/response_record.h"
#include "session/scan_controller.h"
#include "sim/doip_gateway_simulator.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"

#include <QCoreApplication>

#include <sys/vfs.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using WallClock = std::chrono::steady_clock;
using namespace kelvara;

constexpr int kRuns = 200;
constexpr int kTarget = 0x1A01;

Json asset(const std::string& relative) {
    return parseJson(readFile(std::filesystem::path(KELVARA_SOURCE_DIR) / relative), relative);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QCoro::Task<> rawRoundTrips(DoipConnectionOptions options, std::vector<ReadPlanEntry> plan) {
    auto client = std::make_shared<DoipClient>(options, LogSink{});
    co_await client->connect();
    for (const auto& read : plan) {
        const auto reply = co_await client->readDid(read.target, read.did);
        (void)reply;
    }
    co_await client->close();
}

struct Figures {
    double run = 0;
    double raw = 0;
};

/// Runs the benchmark with the support folder in a fresh folder below the temporary folder;
/// none when a run fails.
std::optional<Figures> measure(const sim::DoipGatewaySimulator& gateway, const DiagnosticProfile& profile,
                               const std::vector<ReadPlanEntry>& plan) {
    test::TempDir dir;
    overrideApplicationSupportFolder(dir.path());
    LoggerService logger;
    test::runSync(logger.initialize());
    const auto options = gateway.options();

    std::vector<double> runTimes;
    std::vector<double> rawTimes;
    for (int i = 0; i < kRuns; ++i) {
        ScanController controller(logger, nullptr);
        const auto runStart = WallClock::now();
        test::runSync(controller.run("", options, profile, kTarget));
        runTimes.push_back(std::chrono::duration<double, std::micro>(WallClock::now() - runStart).count());
        if (controller.state().status != "Readout complete") {
            std::fprintf(stderr, "run %d ended as %s\n", i, controller.state().status.c_str());
            clearApplicationSupportFolderOverride();
            return std::nullopt;
        }
        const auto rawStart = WallClock::now();
        test::runSync(rawRoundTrips(options, plan));
        rawTimes.push_back(std::chrono::duration<double, std::micro>(WallClock::now() - rawStart).count());
    }
    clearApplicationSupportFolderOverride();
    return Figures{median(runTimes), median(rawTimes)};
}

bool isMemoryFolder(const char* folder) {
    constexpr long kTmpfsMagic = 0x01021994;
    struct statfs info {};
    return ::statfs(folder, &info) == 0 && static_cast<long>(info.f_type) == kTmpfsMagic;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    sim::DoipGatewaySimulator gateway;
    const Json scenario = asset("assets/sim/volvo_cma.json");
    gateway.loadScenario(scenario);
    // No reply delays: every answer at once, so the figures show the program, not the vehicle.
    for (const auto& ecu : scenario["ecus"]) {
        const int address = static_cast<int>(*parseHexAddress(ecu["address"]));
        for (const auto& did : ecu["dids"]) {
            const int id = static_cast<int>(*parseHexAddress(did["did"]));
            const QByteArray request = QByteArray("\x22", 1) + char(id >> 8) + char(id & 0xFF);
            gateway.respond(static_cast<std::uint16_t>(address), request,
                            QByteArray("\x62", 1) + char(id >> 8) + char(id & 0xFF) +
                                parseHexBytes(did["data"].get<std::string>()).value_or(QByteArray()));
        }
    }
    const DiagnosticProfile profile(asset("assets/profiles/volvo_cma.json"));
    const auto plan = buildReadPlan(profile, kTarget);

    const auto figures = measure(gateway, profile, plan);
    if (!figures) {
        return 1;
    }
    std::printf("volvo readout: %d runs of %zu reads\n", kRuns, plan.size());
    std::printf("median run time:          %10.1f us\n", figures->run);
    std::printf("raw round trips (sum):    %10.1f us (median per run)\n", figures->raw);
    std::printf("ratio run / raw:          %10.2f (goal <= 1.50)\n", figures->run / figures->raw);

    const std::filesystem::path temporary = std::filesystem::temp_directory_path();
    constexpr const char* kMemoryFolder = "/dev/shm";
    if (isMemoryFolder(temporary.c_str()) || !isMemoryFolder(kMemoryFolder)) {
        return 0;
    }
    const char* const earlier = std::getenv("TMPDIR");
    const std::optional<std::string> saved = earlier ? std::optional<std::string>(earlier) : std::nullopt;
    ::setenv("TMPDIR", kMemoryFolder, 1);
    const auto inMemory = measure(gateway, profile, plan);
    if (saved) {
        ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    if (!inMemory) {
        return 1;
    }
    std::printf("\nsame runs, support folder in memory (%s: no disk flush latency):\n", kMemoryFolder);
    std::printf("median run time:          %10.1f us\n", inMemory->run);
    std::printf("raw round trips (sum):    %10.1f us (median per run)\n", inMemory->raw);
    std::printf("ratio run / raw:          %10.2f (program overhead alone)\n", inMemory->run / inMemory->raw);
    std::printf("disk flush share of run:  %10.1f %%\n",
                100.0 * std::max(0.0, figures->run - inMemory->run) / figures->run);
    return 0;
}
