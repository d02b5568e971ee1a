#pragma once

#include "core/append_file.h"
#include "core/async.h"
#include "core/json.h"
#include "models/diagnostic_profile.h"
#include "journal/app_identity.h"
#include "journal/diagnostic_owner.h"
#include "journal/remembered_lines.h"
#include "journal/shared_diagnostic_logger.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

class DiagnosticJournal;

enum class LogLevel : char {
    debug = 'D',
    info = 'I',
    warning = 'W',
    error = 'E',
    fatal = 'F'
};

/// The process logger: an account-scoped usage log (<support>/logs/<scope>/app.log), the last
/// lines in memory (the context of the next journal and of the next account), and a mirror of
/// every line into the journal of the running test. Every part of every line is redacted.
class LoggerService {
public:
    static constexpr std::uintmax_t kRotateAboveBytes = 5 * 1024 * 1024;
    static constexpr int kRotatedCopies = 3;
    static constexpr std::size_t kRecentLineLimit = 2000;
    static constexpr std::size_t kMemoryEntryCharacters = 4096;
    static constexpr const char* kMemoryTruncationSuffix = " [memory fallback truncated; full file retained]";

    /// The one logger of the process.
    static LoggerService& shared();

    /// A logger of its own, for tests; the program uses `shared()`.
    LoggerService();
    ~LoggerService();
    LoggerService(const LoggerService&) = delete;
    LoggerService& operator=(const LoggerService&) = delete;

    /// Loads the identity, finds the support folder, creates its logs folder and logs
    /// "Application started"; from here on failures of detached work are logged as F lines.
    /// Failures propagate.
    [[nodiscard]] QCoro::Task<> initialize();

    /// The one writer. Never throws: a failure to store the line sets `storageError`, and the
    /// next successful file write clears it.
    void write(LogLevel level, std::string_view message, std::optional<Json> data = {}, std::exception_ptr error = {},
               std::optional<std::string> stackTrace = {}) noexcept;

    /// Binds the signed-in account (none at sign-out). The first account after a period without
    /// one receives the lines written before it, with e-mail addresses masked.
    void bindOwner(std::optional<DiagnosticOwner> owner);

    /// Opens the journal of a new record, or of the next attempt of `reuseTestId`, and mirrors
    /// every later line into it. Guarded: a service gone while the journal opens ends it with a
    /// StateError.
    [[nodiscard]] QCoro::Task<std::shared_ptr<DiagnosticJournal>>
    startTest(Json fields, std::string kind = "test", std::optional<DiagnosticProfile> profile = {},
              std::optional<std::string> reuseTestId = {});

    /// Stops mirroring into `journal` when it is the active one; finishing it is its owner's job.
    void finishTest(const std::shared_ptr<DiagnosticJournal>& journal);

    /// The lines in memory joined by line feeds.
    std::string recentContext() const;
    std::deque<std::string> recentLines() const;

    /// <support>/logs/<scope>/app.log, or none while the support folder is unknown.
    std::optional<std::filesystem::path> appLogFile() const;
    /// "anonymous", or the SHA-256 of the owner's e-mail, a line feed and the company name.
    std::string scope() const;

    std::optional<std::string> storageError() const;
    /// The start-up reports its own failure to initialise here.
    void setStorageError(std::string text);

    const std::optional<std::filesystem::path>& supportDirectory() const { return m_supportDirectory; }
    const AppIdentity& identity() const { return m_identity; }
    const std::optional<DiagnosticOwner>& owner() const { return m_owner; }
    std::shared_ptr<DiagnosticJournal> activeJournal() const { return m_activeJournal; }
    SharedDiagnosticLogger& logger() { return m_logger; }

private:
    std::string entryText(LogLevel level, std::string_view message, const std::optional<Json>& data,
                          const std::exception_ptr& error, const std::optional<std::string>& stackTrace) const;
    /// Keeps `entry` in memory, cut to its first kMemoryEntryCharacters characters; returns the
    /// entry and its line feed as memory keeps them when it keeps the whole entry.
    std::optional<std::string_view> remember(std::string_view entry);
    /// The lines in memory joined by line feeds, lent as pieces: every one was redacted when it
    /// was logged.
    RedactedText rememberedText() const;
    /// Appends `entry` to app.log; `remembered` is the entry and its line feed in memory, when kept
    /// whole there, so the file takes its line from that copy instead of one of its own.
    void appendToFile(const std::filesystem::path& file, LogLevel level, std::string_view entry,
                      std::optional<std::string_view> remembered);
    /// app.log at `file`, open for appending: the one kept open since the last line when the
    /// path still names it, else opened anew (after rotating a full one).
    AppendFile& openAppLog(const std::filesystem::path& file);
    void setActiveJournal(std::shared_ptr<DiagnosticJournal> journal);
    /// Makes `m_appLogFile` anew from the support folder and the owner's scope; under the lock.
    void updateAppLogFile();

    mutable std::recursive_mutex m_mutex;
    std::optional<std::filesystem::path> m_supportDirectory;
    AppIdentity m_identity;
    std::optional<DiagnosticOwner> m_owner;
    /// `appLogFile()`, made when the support folder or the account changes, not at every line.
    std::optional<std::filesystem::path> m_appLogFile;
    std::shared_ptr<DiagnosticJournal> m_activeJournal;
    std::optional<std::string> m_storageError;
    RememberedLines m_recentLines{kRecentLineLimit};
    std::optional<AppendFile> m_appLog;
    std::uintmax_t m_appLogDevice = 0;
    std::uintmax_t m_appLogInode = 0;
    /// The size of app.log before the line being written.
    std::uintmax_t m_appLogSize = 0;
    SharedDiagnosticLogger m_logger{*this};
    Lifetime m_lifetime; ///< last: its guards end before any other member goes
};

} // namespace kelvara
