#pragma once

#include "core/clock.h"
#include "core/file_lock.h"
#include "core/json.h"
#include "core/preference_store.h"
#include "core/serial_chain.h"
#include "journal/logger_service.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

/// The confirmed reports of each account on this computer: a JSON array of entries in one
/// preferences value per account, newest "test_time" first. Changes run one after another in this
/// process and, under the preferences' lock (awaited in turn, as the store's own changes wait for
/// it), one process at a time, since a second instance of the program may change the same history. A value that cannot
/// be read (cut short by a full disk, say) would fail every change for ever: a change keeps it in a copy of the
/// preferences file beside it, logs a W line naming the copy and starts a new list.
class ReportHistory {
public:
    static constexpr const char* kKeyPrefix = "desktop_reports_";
    /// The preferences' lock is waited for as long as the store's own changes wait for it.
    static constexpr std::chrono::milliseconds kLockWaitLimit = PreferenceStore::kLockWaitLimit;

    /// The copy of the preferences file that keeps an unreadable history: "<file>.damaged-<UTC time>".
    static constexpr const char* kDamagedCopyInfix = ".damaged-";

    ReportHistory(PreferenceStore preferences, LoggerService& logger, Clock& clock = Clock::system());

    /// "desktop_reports_" and the SHA-256 (hex) of the account's e-mail as the account holds it.
    static std::string keyFor(const std::string& email);

    /// The entries under `key`, none when absent; FormatError when the value is not a JSON array of
    /// objects.
    std::vector<Json> load(const std::string& key) const;
    /// The entry of `certificateId` under `key`, none when there is none. A value that cannot be
    /// read holds none unless its text names the certificate: FormatError then, since that report
    /// may exist.
    std::optional<Json> entryOf(const std::string& key, const std::string& certificateId) const;

    /// Replaces every entry of the entry's certificate id with `entry`. A change that cannot be
    /// stored fails with FileSystemError and leaves the stored history as it was.
    [[nodiscard]] QCoro::Task<> store(std::string key, Json entry);
    /// Sets `members` in every entry of `certificateId`; nothing when there is none.
    [[nodiscard]] QCoro::Task<> patch(std::string key, std::string certificateId, Json members);

private:
    using Edit = std::function<void(std::vector<Json>&)>;

    [[nodiscard]] QCoro::Task<> change(std::string key, Edit edit);
    /// `rewrite` and `lockAcrossProcesses` touch this history after their waits: it is a member of
    /// the shared `ReportService`, whose every operation holds its share while it awaits them.
    [[nodiscard]] QCoro::Task<> rewrite(std::string key, Edit edit);
    /// The entries a change under the lock starts from: none, after keeping a copy, when they
    /// cannot be read.
    std::vector<Json> entriesToChange(const std::string& key) const;
    std::filesystem::path keepDamagedCopy() const;

    PreferenceStore m_preferences;
    LoggerService& m_logger;
    Clock& m_clock;
    SerialChain m_chain;
};

} // namespace kelvara
