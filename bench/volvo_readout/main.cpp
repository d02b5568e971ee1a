// The full Volvo readout of the test controller against the DoIP gateway simulator (no reply
// delays), beside the same DoIP round trips made with a bare client: connect with routing, the
// profile's reads, close. Prints the median of each, and their ratio (goal: at most 1.5).
#include "core/atomic_file.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/paths.h"
#include "diagnostics/doip/doip_client.h"
#include "services/logger_service.h"
#include "services/response_record.h"
#include "services/scan_controller.h"
#include "support/doip_gateway_simulator.h"
#include "support/run_sync.h"
#include "support/temp_dir.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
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

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    test::TempDir dir;
    overrideApplicationSupportFolder(dir.path());
    LoggerService logger;
    test::runSync(logger.initialize());

    test::DoipGatewaySimulator gateway;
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
            return 1;
        }
        const auto rawStart = WallClock::now();
        test::runSync(rawRoundTrips(options, plan));
        rawTimes.push_back(std::chrono::duration<double, std::micro>(WallClock::now() - rawStart).count());
    }
    const double run = median(runTimes);
    const double raw = median(rawTimes);
    std::printf("volvo readout: %d runs of %zu reads\n", kRuns, plan.size());
    std::printf("median run time:          %10.1f us\n", run);
    std::printf("raw round trips (sum):    %10.1f us (median per run)\n", raw);
    std::printf("ratio run / raw:          %10.2f (goal <= 1.50)\n", run / raw);
    clearApplicationSupportFolderOverride();
    return 0;
}
