#pragma once

// moc cannot parse the standard concepts header that some of these pull in.
#ifndef Q_MOC_RUN
#include "core/cancel_signal.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/log_sink.h"
#include "protocol/doip/doip_client.h"
#include "protocol/doip/doip_records.h"
#include "models/mercedes_company_context.h"
#include "models/mercedes_credentials.h"
#include "brands/mercedes/mercedes_authentication_result.h"
#include "models/mercedes_company_exception.h"
#include "brands/mercedes/mercedes_readout_runner.h"
#include "models/diagnostic_profile.h"
#include "session/response_record.h"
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
#include <vector>

namespace kelvara {

class DiagnosticJournal;
class LoggerService;

/// Makes the DoIP client of one connection attempt.
using DoipClientFactory = std::function<std::shared_ptr<DoipClient>(DoipConnectionOptions options, LogSink log)>;
/// Makes the company authorization client of one run.
using CompanyCredentialsFactory =
    std::function<std::shared_ptr<MercedesCompanyAuthorization>(MercedesCompanyContext context)>;
/// Loads the supplemental readout plan of a Mercedes-Benz run.
using ReadoutPlanLoader = std::function<QCoro::Task<Json>()>;

/// The readout plan in `file`: its JSON object with `assetSha256`, the lower-case hexadecimal
/// SHA-256 of the file's bytes as stored, added. FormatError when it is not a JSON object.
[[nodiscard]] QCoro::Task<Json> loadMercedesReadoutPlan(std::filesystem::path file);
/// A UDP vehicle identification with the arguments of `DoipClient::discover`.
using VehicleDiscoverer = std::function<QCoro::Task<std::vector<DoipVehicle>>(
    CancelSignal cancel, std::vector<std::string> destinations, LogSink log, std::string sourceIp, int port,
    int protocolVersion, DoipSeconds timeout)>;

/// The state of the test controller that the battery test page shows and the capture records.
struct ScanControllerState {
    std::shared_ptr<MercedesCompanyAuthorization> credentials{};
    std::optional<MercedesCompanyException> companyFailure{};
    bool authorizing{false};
    std::optional<std::string> companyError{};
    Json mercedesCompanyAuthorization = Json::object();
    std::optional<CancelSignal> runCancel{};
    int connectionAttempt{0};
    std::optional<std::string> connectionPhase{};
    std::shared_ptr<DiagnosticJournal> journal{};
    std::optional<Json> mercedesFinalDecoding{};
    std::optional<std::string> errorType{};
    std::optional<std::string> stackTrace{};
    bool busy{false};
    bool cancelled{false};
    bool connectionEstablished{false};
    int completedReads{0};
    int totalReads{0};
    std::string status{"Ready"};
    std::optional<std::string> error{};
    std::optional<std::filesystem::path> traceFile{};
    Json decoded = Json::object();
    Json responses = Json::array();
    std::deque<std::string> logLines{};
    std::vector<std::string> warnings{};
    Json observations = Json::array();
    std::shared_ptr<DoipClient> client{};
    /// The supplemental readout plan of the last Mercedes-Benz run, until the next run or `clear`.
    std::shared_ptr<MercedesReadoutRunner> readoutRunner{};
    std::optional<CancelSignal> discoveryCancel{};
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
    void setReadoutPlanLoader(ReadoutPlanLoader loader) { m_readoutPlanLoader = std::move(loader); }
    /// The clock of the start-up budget and its pauses.
    void setClock(Clock& clock) { m_clock = &clock; }
    const VehicleStartupPolicy& startupPolicy() const { return m_startupPolicy; }

    const ScanControllerState& state() const { return m_state; }

    /// Opens the journal of a test attempt; a retry of the same vehicle passes the last test id.
    [[nodiscard]] QCoro::Task<> beginTest(Json metadata, std::optional<DiagnosticProfile> profile = {},
                                          std::optional<std::string> reuseTestId = {});
    /// Finishes the open journal with the snapshot; nothing without an open journal.
    [[nodiscard]] QCoro::Task<> finishAttempt(std::optional<std::string> status = {});
    void recordFailure(std::exception_ptr error, std::optional<std::string> stackTrace = {});
    /// One scan log line: redacted, kept (the last 1500) and mirrored into the journal.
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
    /// Writes the capture with the snapshot, lending it the members that grow with the reads
    /// instead of copying them.
    [[nodiscard]] QCoro::Task<> checkpoint(DiagnosticJournal& journal) const;
    Json snapshot(bool copyGrownMembers) const;
    [[nodiscard]] QCoro::Task<> identifyReadiness(const DoipConnectionOptions& options, const DiagnosticProfile& profile,
                                                  const std::string& expectedVin, StartupCancellation& cancellation,
                                                  std::chrono::microseconds startedAt);
    std::chrono::microseconds remainingBudget(std::chrono::microseconds startedAt) const;
    void resetForRun();
    [[nodiscard]] QCoro::Task<> readout(std::string vin, DoipConnectionOptions options, DiagnosticProfile profile,
                                        int targetAddress, UtcTime startedAt);
    [[nodiscard]] QCoro::Task<> endRun();
    /// The options with the vehicle certificate pin of the one VIN behind the gateway.
    [[nodiscard]] QCoro::Task<DoipConnectionOptions> withEnrolledPin(DoipConnectionOptions options,
                                                                     DiagnosticProfile profile, std::string vin);

    // The Mercedes-Benz steps of a run: battery controller authorization, the supplemental
    // readout plan and the final decoding.
    struct MercedesRun;
    /// Whether the run reads on after a battery controller reply.
    enum class ReadStep { next, stopReading };
    /// The inputs of a run that its Mercedes-Benz steps reconnect and authorize with.
    struct RunInputs {
        RunInputs(const std::string& vin, const DoipConnectionOptions& runOptions, const DiagnosticProfile& runProfile)
            : operatorVin(vin), options(runOptions), profile(runProfile) {}
        const std::string& operatorVin;
        const DoipConnectionOptions& options;
        const DiagnosticProfile& profile;
    };
    [[nodiscard]] QCoro::Task<ReadStep> onBatteryControllerReply(const ReadPlanEntry& read, DoipReadResult& reply,
                                                                 std::size_t& recordIndex, RunInputs inputs);
    [[nodiscard]] QCoro::Task<> collectMercedesReadouts(RunInputs inputs);
    /// Reconnects after the readout plan ended the test's connection and checks that the same
    /// battery controller answers.
    [[nodiscard]] QCoro::Task<> reconnectToSameBatteryController(RunInputs inputs);
    [[nodiscard]] QCoro::Task<ReadStep> authorizeBatteryAccess(const ReadPlanEntry& read, DoipReadResult& reply,
                                                               std::size_t& recordIndex, RunInputs inputs);
    /// The company credentials of this run with an active job; they are the run's from the start.
    [[nodiscard]] QCoro::Task<std::shared_ptr<MercedesCompanyAuthorization>> reserveCompanyJob(const std::string& vin,
                                                                                            const std::string& family);
    [[nodiscard]] QCoro::Task<MercedesAuthenticationResult>
    authenticateBatteryController(std::shared_ptr<MercedesCompanyAuthorization> credentials,
                                  std::shared_ptr<DoipClient> client, QByteArray identity, std::string family,
                                  std::string vin);
    void recordAuthentication(const MercedesAuthenticationResult& result);
    ReadStep authorizationFailed(const std::exception_ptr& failure, const std::shared_ptr<DoipClient>& inUse);
    std::shared_ptr<MercedesCompanyAuthorization> makeCompanyCredentials(const std::string& vin,
                                                                       const std::string& family);
    std::shared_ptr<MercedesReadoutRunner> makeReadoutRunner(Json plan, std::string family, RunInputs inputs);
    void recordCompanyEvent(const Json& event);
    void companyLeaseLost(const MercedesCompanyException& failure);
    /// The decoded fields of a positive Mercedes-Benz reply; the record gets its decoding.
    Json decodeMercedesReply(const ReadPlanEntry& read, const DoipReadResult& reply, std::size_t recordIndex);
    /// A failed battery controller read that ends the reading but keeps the readout.
    bool isOptionalBatteryControllerRead(const ReadPlanEntry& read) const;
    /// Records why the reading stopped after such a read; what was read is kept.
    void keepReadingsAfterOptionalRead(const ReadPlanEntry& read, const std::exception_ptr& failure);
    [[nodiscard]] QCoro::Task<> afterMercedesReads(std::vector<ReadPlanEntry> plan);
    void finalizeMercedes();
    bool companyProofAccepted() const;
    std::size_t appendResponseRecord(Json record);

    LoggerService& m_logger;
    const VehicleStartupPolicy m_startupPolicy{};
    DoipClientFactory m_clientFactory;
    CompanyCredentialsFactory m_credentialsFactory;
    ReadoutPlanLoader m_readoutPlanLoader;
    VehicleDiscoverer m_discoverer;
    Clock* m_clock{&Clock::system()};
    ScanControllerState m_state{};
    std::unique_ptr<MercedesRun> m_mercedes;
};

} // namespace kelvara
