#pragma once

#include "core/clock.h"
#include "core/file_lock.h"
#include "core/json.h"
#include "core/preference_store.h"
#include "core/serial_chain.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kelvara {

/// The confirmed reports of each account on this computer: a JSON array of entries in one
/// preferences value per account, newest "test_time" first. Changes run one after another in this
/// process and, under the preferences' lock, one process at a time, since a second instance of the
/// program may change the same history.
class ReportHistory {
public:
    static constexpr const char* kKeyPrefix = "desktop_reports_";
    /// A change takes milliseconds, so only a hung instance holds the lock this long.
    static constexpr std::chrono::milliseconds kLockWaitLimit{5000};
    static constexpr std::chrono::milliseconds kLockRetryInterval{20};

    explicit ReportHistory(PreferenceStore preferences, Clock& clock = Clock::system());

    /// "desktop_reports_" and the SHA-256 (hex) of the account's e-mail as the account holds it.
    static std::string keyFor(const std::string& email);

    /// The entries under `key`, none when absent; FormatError when the value is not a JSON array of
    /// objects.
    std::vector<Json> load(const std::string& key) const;

    /// Replaces every entry of the entry's certificate id with `entry`. A change that cannot be
    /// stored fails with FileSystemError and leaves the stored history as it was.
    [[nodiscard]] QCoro::Task<> store(std::string key, Json entry);
    /// Sets `members` in every entry of `certificateId`; nothing when there is none.
    [[nodiscard]] QCoro::Task<> patch(std::string key, std::string certificateId, Json members);

private:
    using Edit = std::function<void(std::vector<Json>&)>;

    [[nodiscard]] QCoro::Task<> change(std::string key, Edit edit);
    [[nodiscard]] QCoro::Task<> rewrite(std::string key, Edit edit);
    [[nodiscard]] QCoro::Task<FileLock> lockAcrossProcesses();

    PreferenceStore m_preferences;
    Clock& m_clock;
    SerialChain m_chain;
};

} // namespace kelvara
