#pragma once

#include <QObject>
#include <QTimer>

#ifndef Q_MOC_RUN
#include "core/clock.h"
#include "core/json.h"
#include "core/serial_chain.h"
#include "core/shared_run.h"
#include "cloud/diagnostic_upload_storage.h"

#include <qcoro/qcorotask.h>
#endif

#include <chrono>
#include <cstdint>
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
};

/// The background queue that uploads every diagnostic record of the signed-in account as one
/// combined, redacted log, retries failures with an exponential back-off, and deletes the local
/// files of uploaded records after 30 days or while the account's files pass 256 MiB. Never
/// uploads while `isBusy` holds. One process uploads at a time (upload.lock); within the process
/// one pass runs at a time, and every manifest change runs in request order through the journal's
/// per-manifest chain. Listeners of `changed` are told after every recount.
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
    /// Stops the timer and every later step; work under way runs to its end.
    void dispose();

    int pendingUploadCount() const { return m_pendingUploadCount; }
    std::uintmax_t pendingBytes() const { return m_pendingBytes; }
    const std::optional<std::string>& latestTestId() const { return m_latestTestId; }
    const std::optional<std::string>& lastError() const { return m_lastError; }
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
    [[nodiscard]] QCoro::Task<> transferAndMark(const std::string& testId);
    [[nodiscard]] QCoro::Task<StagedLog> stageLog(Json manifest, std::filesystem::path staging);
    [[nodiscard]] QCoro::Task<bool> matchesUploadedHashes(const Json& manifest);
    [[nodiscard]] QCoro::Task<> markSuccess(const std::string& testId, std::int64_t startRevision,
                                            std::vector<std::string> names, bool complete, Json checked);
    [[nodiscard]] QCoro::Task<> markFailure(const Json& manifest, std::exception_ptr failure);
    [[nodiscard]] QCoro::Task<> removeFiles(Json record, std::uintmax_t& total);

    /// The hooks of interrupted-attempt recovery and of the operations alerts; neither is part
    /// of this build, so both return at once.
    [[nodiscard]] QCoro::Task<> recoverInterrupted();
    [[nodiscard]] QCoro::Task<> notifyOnce(Json manifest, std::string eventType);

    static QCoro::Task<> flushLoggingFailure(std::shared_ptr<DiagnosticUploadService> self);

    std::function<bool()> m_isBusy;
    LoggerService& m_logger;
    AuthSessionService& m_auth;
    std::shared_ptr<DiagnosticStorage> m_storage;
    Clock& m_clock;
    std::chrono::milliseconds m_retryInterval;
    std::unique_ptr<QTimer> m_retryTimer;
    SharedRun<> m_flushing;
    SerialChain m_serial;
    bool m_disposed{false};
    int m_pendingUploadCount{0};
    std::uintmax_t m_pendingBytes{0};
    std::optional<std::string> m_latestTestId;
    std::optional<std::string> m_lastError;
};

} // namespace kelvara
