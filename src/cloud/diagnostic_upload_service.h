#pragma once

#include <QObject>
#include <QTimer>

#ifndef Q_MOC_RUN
#include "core/clock.h"
#include "core/deployment_settings.h"
#include "core/json.h"
#include "core/serial_chain.h"
#include "core/shared_run.h"
#include "cloud/diagnostic_upload_storage.h"
#include "platform/http/http_client.h"

#include <qcoro/qcorotask.h>
#endif

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

class AuthSessionService;
class LoggerService;

/// The result of a support request: the reference shown to the user and whether the record's
/// manifest says "uploaded".
struct DiagnosticSendResult {
    std::string testId;
    bool uploaded{false};
};

struct DiagnosticUploadOptions {
    Clock* clock{&Clock::system()};
    std::chrono::milliseconds retryInterval{std::chrono::seconds(60)};
    /// Where the operations alerts go (the report API base URL); none reads this process's
    /// deployment file.
    std::optional<DeploymentSettings> settings{};
    /// Makes the client of the operations alerts; none means the platform client on `clock`.
    HttpClientFactory httpFactory{};
};

/// The background queue that uploads every diagnostic record of the signed-in account as one
/// combined, redacted log, retries failures with an exponential back-off, and deletes the local
/// files of uploaded records after 30 days or while the account's files pass 256 MiB. Never
/// uploads while `isBusy` holds. One process uploads at a time (upload.lock); within the process
/// one pass runs at a time, and every manifest change runs in request order through the journal's
/// per-manifest chain. Listeners of `changed` are told after every recount.
///
/// Besides uploading, the queue recovers at its start the attempts a closed application left
/// recording, takes support requests, keeps each report outcome beside its test's record, and
/// tells the company's operations endpoint once per record and kind about a failed upload, an
/// incomplete attempt or a failed report.
///
/// Created through `create` (its passes keep it alive to their end); `dispose` stops it.
class DiagnosticUploadService final : public QObject, public std::enable_shared_from_this<DiagnosticUploadService> {
    Q_OBJECT
    struct Token {};

public:
    static constexpr std::uintmax_t kRetentionBytes = 268'435'456;
    static constexpr std::chrono::microseconds kRetentionAge{2'592'000'000'000};
    static constexpr std::chrono::seconds kFirstRetryDelay{30};
    static constexpr std::chrono::seconds kLongestRetryDelay{3600};
    static constexpr std::chrono::seconds kAlertTimeout{8};
    static constexpr const char* kAlertRoute = "/ops/upload-failure";
    static constexpr const char* kWaitForTest = "Wait until the diagnostic test finishes.";
    static constexpr const char* kInterruptedError = "The application closed before this diagnostic attempt finished.";

    static std::shared_ptr<DiagnosticUploadService> create(std::function<bool()> isBusy, LoggerService& logger,
                                                           AuthSessionService& auth,
                                                           std::shared_ptr<DiagnosticStorage> storage,
                                                           DiagnosticUploadOptions options = {});
    DiagnosticUploadService(Token, std::function<bool()> isBusy, LoggerService& logger, AuthSessionService& auth,
                            std::shared_ptr<DiagnosticStorage> storage, DiagnosticUploadOptions options);
    ~DiagnosticUploadService() override;

    /// Creates the queue folder, counts, starts the periodic retry and a first pass.
    [[nodiscard]] QCoro::Task<> start();
    /// Starts a pass without waiting for it; its failure is logged.
    void retryInBackground();
    /// One pass over the queue; a call while a pass runs gets that pass. `force` ignores the
    /// back-off.
    [[nodiscard]] QCoro::Task<> flush(bool force = false);
    /// The retention step: deletes the files of uploaded records, oldest first.
    [[nodiscard]] QCoro::Task<> cleanupUploaded();
    /// The object key of a record without ".log".
    static std::string remoteBase(const Json& manifest);
    /// Stops the timer, closes the alerts' client and stops every later step; work under way
    /// runs to its end.
    void dispose();

    /// Makes sure that the record of `testId` (else of the last support request) reaches cloud
    /// storage now, with a support marker in its trace and events; a record that cannot be sent
    /// any more (not found, another account's, its files deleted) is replaced by a new support
    /// record. StateError "Wait until the diagnostic test finishes." while a vehicle operation
    /// runs or the record is being recorded.
    [[nodiscard]] QCoro::Task<DiagnosticSendResult> sendSupport(std::optional<std::string> testId = {});
    /// Stores a report outcome beside the record of `testId` (in a follow-up support record once
    /// the record's files are deleted) and has it uploaded; "report_failed" raises the
    /// "report_missing" alert once ("report_outcome_unknown", a report known to exist, does not). Does nothing for a
    /// record that is not the account's.
    [[nodiscard]] QCoro::Task<> recordReport(std::optional<std::string> testId, std::string certificateId,
                                             std::string outcome, std::exception_ptr error = {});
    /// True when a readable manifest of `testId` belongs to the signed-in account.
    [[nodiscard]] QCoro::Task<bool> manages(std::optional<std::string> testId);

    int pendingUploadCount() const { return m_pendingUploadCount; }
    std::uintmax_t pendingBytes() const { return m_pendingBytes; }
    const std::optional<std::string>& latestTestId() const { return m_latestTestId; }
    const std::optional<std::string>& lastError() const { return m_lastError; }
    const std::optional<std::string>& lastSupportTestId() const { return m_lastSupportTestId; }
    bool isDisposed() const { return m_disposed; }

signals:
    void changed();

private:
    struct StagedLog {
        std::filesystem::path file;
        std::map<std::string, std::string> hashes; ///< artifact name to SHA-256 (hex)
    };

    std::optional<std::filesystem::path> root() const;
    std::filesystem::path queueFolder() const;
    std::filesystem::path manifestFile(const std::string& testId) const;
    std::optional<Json> read(const std::string& testId);
    bool owns(const Json& manifest) const;
    std::vector<Json> records();
    std::filesystem::path artifact(const std::string& testId, const std::string& name) const;
    std::uintmax_t listedBytes(const Json& manifest) const;
    /// One read-change-write of a manifest, after every earlier change of the queue; none when
    /// the manifest is gone or not the account's. `change` cannot queue further changes.
    [[nodiscard]] QCoro::Task<std::optional<Json>> mutate(std::string testId, std::function<void(Json&)> change);
    [[nodiscard]] QCoro::Task<std::optional<Json>> mutateUnderManifest(std::string testId,
                                                                       std::function<void(Json&)> change);
    [[nodiscard]] QCoro::Task<std::optional<Json>> rewriteManifest(std::string testId,
                                                                   std::function<void(Json&)> change);
    void refreshCount();

    [[nodiscard]] QCoro::Task<> runPass(bool force);
    [[nodiscard]] QCoro::Task<> visitRecords(bool force);
    bool isHeldBack(const Json& manifest, bool force) const;
    [[nodiscard]] QCoro::Task<> upload(Json manifest);
    [[nodiscard]] QCoro::Task<> transferAndMark(std::string testId);
    [[nodiscard]] QCoro::Task<StagedLog> stageLog(Json manifest, std::filesystem::path staging);
    [[nodiscard]] QCoro::Task<bool> matchesUploadedHashes(Json manifest);
    [[nodiscard]] QCoro::Task<> markSuccess(std::string testId, std::int64_t startRevision,
                                            std::vector<std::string> names, bool complete, Json checked);
    [[nodiscard]] QCoro::Task<> markFailure(Json manifest, std::exception_ptr failure);
    /// Deletes a record's uploaded files and returns the bytes that freed.
    [[nodiscard]] QCoro::Task<std::uintmax_t> removeFiles(Json record);

    /// Writes a whole manifest after every earlier change of the queue and under the manifest's
    /// lock (recovery's manifests, which no journal of this process can be writing).
    [[nodiscard]] QCoro::Task<> writeInTurn(std::filesystem::path file, Json map);

    /// Turns the records a closed application left recording into pending uploads.
    [[nodiscard]] QCoro::Task<> recoverInterrupted();
    std::vector<std::string> recoveryCandidates();
    [[nodiscard]] QCoro::Task<> recoverLocked(std::string testId);

    /// The change of a support request: markers appended to trace and events, revision raised.
    void requestSupport(Json& manifest, const std::string& testId);
    /// Raises one of a manifest's counters, with a warning when it had to restart.
    void advanceCounter(Json& manifest, std::string_view key);
    [[nodiscard]] QCoro::Task<DiagnosticSendResult> deliver(std::string testId);
    /// Opens and finishes a support record at once; its finish error propagates.
    [[nodiscard]] QCoro::Task<std::string> createSupportRecord(Json fields, Json finishFields);
    [[nodiscard]] QCoro::Task<> linkReport(std::string testId, std::string certificateId, std::string outcome,
                                           std::exception_ptr error, Json linked);
    /// The follow-up support record that takes the report outcomes of a record whose files are gone.
    [[nodiscard]] QCoro::Task<std::string> followUpFor(std::string testId, Json manifest, std::string certificateId);

    /// The operations alert of `eventType` for the record, tried at most once per record and
    /// kind; never fails.
    [[nodiscard]] QCoro::Task<> notifyOnce(Json manifest, std::string eventType);
    [[nodiscard]] QCoro::Task<bool> claimAlert(std::string testId, std::string eventType);
    [[nodiscard]] QCoro::Task<> sendAlert(Json manifest, std::string eventType);

    [[nodiscard]] static QCoro::Task<> flushLoggingFailure(std::shared_ptr<DiagnosticUploadService> self);

    std::function<bool()> m_isBusy;
    LoggerService& m_logger;
    AuthSessionService& m_auth;
    std::shared_ptr<DiagnosticStorage> m_storage;
    Clock& m_clock;
    std::chrono::milliseconds m_retryInterval;
    std::optional<DeploymentSettings> m_settings;
    std::shared_ptr<HttpClient> m_client;
    std::unique_ptr<QTimer> m_retryTimer;
    SharedRun<> m_flushing;
    SerialChain m_serial;
    bool m_disposed{false};
    int m_pendingUploadCount{0};
    std::uintmax_t m_pendingBytes{0};
    std::optional<std::string> m_latestTestId;
    std::optional<std::string> m_lastError;
    std::optional<std::string> m_lastSupportTestId;
};

} // namespace kelvara
