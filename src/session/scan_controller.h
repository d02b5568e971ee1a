#pragma once

// moc cannot parse the standard concepts header that some of these pull in.
#ifndef Q_MOC_RUN
#include "core/cancel_signal.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/log_sink.h"
#include "protocol/doip/doip_client.h"
#include "protocol/doip/doip_records.h"
#include "models/diagnostic_profile.h"
#include "models/mercedes_company_exception.h"
#include "brands/brand_readouts.h"
#include "brands/response_record.h"
#include "journal/capture_json_cache.h"
#include "session/vehicle_startup_policy.h"
#endif

#include <QObject>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

class DiagnosticJournal;
class LoggerService;

/// Makes the DoIP client of one connection attempt.
using DoipClientFactory = std::function<std::shared_ptr<DoipClient>(DoipConnectionOptions options, LogSink log)>;
/// A UDP vehicle identification with the arguments of `DoipClient::discover`.
using VehicleDiscoverer = std::function<QCoro::Task<std::vector<DoipVehicle>>(
    CancelSignal cancel, std::vector<std::string> destinations, LogSink log, std::string sourceIp, int port,
    int protocolVersion, DoipSeconds timeout)>;

/// The state of the test controller that the battery test page shows and the capture records.
/// Plain values only: the journal, the stop signals, the live connection and what a brand
/// records of its own belong to the controller and the run.
struct ScanControllerState {
    bool authorizing{false};
    int connectionAttempt{0};
    std::optional<std::string> connectionPhase{};
    std::optional<std::string> errorType{};
    std::optional<std::string> stackTrace{};
    bool busy{false};
    bool cancelled{false};
    bool connectionEstablished{false};
    int completedReads{0};
    int totalReads{0};
    std::string status{"Ready"};
    std::optional<ErrorRecord> error{}; ///< the last failure, its text redacted
    std::optional<std::filesystem::path> traceFile{};
    Json decoded = Json::object();
    Json responses = Json::array();
    std::deque<std::string> logLines{};
    std::vector<std::string> warnings{};
    Json observations = Json::array();
    bool disposed{false};
};

/// The one runner of diagnostic operations against a vehicle: a battery readout (`run`) or a
/// UDP identification (`discover`), one at a time, each recorded in a diagnostic journal.
/// Everything runs on the event loop; `changed` is emitted on every state change until `dispose`.
class ScanController final : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t kLogLineLimit = 1500;
    static constexpr const char* kOperationRunning = "A diagnostic operation is already running.";

    ScanController(LoggerService& logger, CompanyCredentialsFactory credentialsFactory, QObject* parent = nullptr);
    ~ScanController() override;
    Q_DISABLE_COPY_MOVE(ScanController)

    // Collaborators; the defaults serve the program, tests replace them.
    void setClientFactory(DoipClientFactory factory) { m_clientFactory = std::move(factory); }
    void setDiscoverer(VehicleDiscoverer discoverer) { m_discoverer = std::move(discoverer); }
    void setReadoutPlanLoader(ReadoutPlanLoader loader) { m_services.readoutPlanLoader = std::move(loader); }
    /// The clock of the start-up budget and its pauses.
    void setClock(Clock& clock) { m_clock = &clock; }
    const VehicleStartupPolicy& startupPolicy() const { return m_startupPolicy; }

    const ScanControllerState& state() const { return m_state; }
    /// The journal of the open or last test attempt, until `clear` after it finished.
    const std::shared_ptr<DiagnosticJournal>& journal() const { return m_journal; }
    /// What the company authorization service did in the current or last Mercedes-Benz run, until
    /// the next run or `clear`: the record of its steps, the message for the user.
    const Json& mercedesCompanyAuthorization() const { return m_company.authorization; }
    const std::optional<std::string>& companyError() const { return m_company.error; }
    /// The brand's final decoding of the current or last run, until the next run or `clear`.
    const std::optional<Json>& mercedesFinalDecoding() const { return m_finalDecoding; }
    /// The client made by the latest connection attempt, until the run ends.
    const std::shared_ptr<DoipClient>& client() const { return m_client; }
    /// The brand's steps of the current or last run, until the next run or `clear`.
    const BrandReadout* brandReadout() const { return m_brand.get(); }

    /// Opens the journal of a test attempt; a retry of the same vehicle passes the last test id.
    [[nodiscard]] QCoro::Task<> beginTest(Json metadata, std::optional<DiagnosticProfile> profile = {},
                                          std::optional<std::string> reuseTestId = {});
    /// Finishes the open journal with the snapshot; nothing without an open journal.
    [[nodiscard]] QCoro::Task<> finishAttempt(std::optional<std::string> status = {});
    void recordFailure(std::exception_ptr error, std::optional<std::string> stackTrace = {});
    /// One scan log line: redacted, then cut to `kLoggedLineBytes`, kept (the last 1500) and mirrored
    /// into the journal.
    void log(std::string_view line);
    /// The log operation as a sink that does nothing once the controller is gone.
    LogSink logSink();

    void cancel();
    void clear();
    void dispose();

    /// A UDP vehicle identification; the replies in the order the client gives them.
    [[nodiscard]] QCoro::Task<std::vector<DoipVehicle>> discover(std::vector<std::string> targets, std::string sourceIp,
                                                                 int port, int protocolVersion);

    /// A battery readout from connection to decoded values. Fails towards the caller only in its
    /// start checks; every later failure ends as state and a finished journal attempt.
    [[nodiscard]] QCoro::Task<> run(std::string vin, DoipConnectionOptions options, DiagnosticProfile profile,
                                    int targetAddress);

    /// A connected client: up to three attempts within the start-up budget.
    [[nodiscard]] QCoro::Task<std::shared_ptr<DoipClient>>
    connectWithRetry(DoipConnectionOptions options, DiagnosticProfile profile, std::string expectedVin);

    /// The scan snapshot merged into the capture at every checkpoint; its key order is fixed.
    Json snapshot() const;

    bool hasBatteryValues() const;
    bool hasPositiveReads() const;
    Json testMetadata() const;

signals:
    void changed();

private:
    /// Wakes the discovery, the client and the run, in that order (cancel and dispose).
    void stopRunningWork();
    void notifyListeners();
    void addWarning(std::string text);
    void checkpointFailed(const std::exception_ptr& error);
    /// A journal write of a running operation failed: the operation goes on. The logger keeps the
    /// storage error and the first such failure warns the user.
    void storageFailed(const std::exception_ptr& error);
    /// Writes the capture with the snapshot, lending it the members that grow with the reads
    /// instead of copying them.
    [[nodiscard]] QCoro::Task<> checkpoint(DiagnosticJournal& journal);
    /// The same, with a failure taken by `storageFailed`.
    [[nodiscard]] QCoro::Task<> checkpointKeepingOn(std::shared_ptr<DiagnosticJournal> journal);
    /// An event of the open journal, a failure taken by `storageFailed`; false when it failed.
    bool journalEvent(std::string_view event, Json data);
    /// Runs `write` on the open journal, if any, a failure taken by `storageFailed`; false when it failed.
    bool writeToJournal(const std::function<void(DiagnosticJournal&)>& write);
    Json snapshot(bool copyGrownMembers) const;
    /// The members that grow with the reads, lent to the next write of `journal`'s capture.
    std::vector<CaptureLoan> lend(const DiagnosticJournal& journal);
    /// `cancellation` is a local of the coroutine that awaits this one.
    [[nodiscard]] QCoro::Task<> identifyReadiness(DoipConnectionOptions options, DiagnosticProfile profile,
                                                  std::string expectedVin, StartupCancellation& cancellation,
                                                  std::chrono::microseconds startedAt);
    std::chrono::microseconds remainingBudget(std::chrono::microseconds startedAt) const;
    void resetForRun();
    /// Forgets what the last run's brand recorded of its own.
    void resetBrandRecords();
    /// The reads of `plan` (the run's, built once from the profile) and the brand's steps.
    [[nodiscard]] QCoro::Task<> readout(std::string vin, DoipConnectionOptions options, DiagnosticProfile profile,
                                        std::vector<ReadPlanEntry> plan, int targetAddress, UtcTime startedAt);
    [[nodiscard]] QCoro::Task<> endRun();
    /// The options with the vehicle certificate pin of the one VIN behind the gateway.
    [[nodiscard]] QCoro::Task<DoipConnectionOptions> withEnrolledPin(DoipConnectionOptions options,
                                                                     DiagnosticProfile profile, std::string vin);

    /// What the run lends its brand's steps.
    class BrandHost;
    /// What a Mercedes-Benz run records of the company service.
    struct CompanyRecord {
        Json authorization = Json::object();
        std::optional<std::string> error{};
        std::optional<MercedesCompanyException> failure{};
    };
    /// Keeps a response record and journals it as `event`; its index in the responses.
    std::size_t appendResponseRecord(Json record, std::string_view event);

    LoggerService& m_logger;
    const VehicleStartupPolicy m_startupPolicy{};
    DoipClientFactory m_clientFactory;
    BrandServices m_services;
    VehicleDiscoverer m_discoverer;
    Clock* m_clock{&Clock::system()};
    ScanControllerState m_state{};
    std::shared_ptr<DiagnosticJournal> m_journal;
    std::optional<CancelSignal> m_runCancel;
    std::optional<CancelSignal> m_discoveryCancel;
    CompanyRecord m_company;
    std::optional<Json> m_finalDecoding;
    /// The leading responses and observations that are still the values the last checkpoint lent
    /// to `m_lentTo`: both only grow until a run resets them, except a response that a brand's
    /// step rewrites.
    const DiagnosticJournal* m_lentTo{nullptr};
    std::size_t m_responsesAsLent{0};
    std::size_t m_observationsAsLent{0};
    /// The `diagnosticJson` of each response as its event wrote it, lent to the capture beside
    /// the responses; empty for a response a brand's step may have changed since, or made without
    /// a journal.
    std::vector<std::string> m_responseTexts;
    /// `heldSecretGeneration()` when the texts in `m_responseTexts` were made.
    std::uint64_t m_responseTextsGeneration = 0;
    std::shared_ptr<DoipClient> m_client;
    std::unique_ptr<BrandHost> m_brandHost;
    std::unique_ptr<BrandReadout> m_brand;
};

} // namespace kelvara
