/*
 * Central application logger. Each entry gets a timestamp and a level character, is redacted, and
 * is kept in a bounded in-memory ring, cutting long entries. It is then appended to a per-account
 * app.log under the support folder and copied to the active diagnostic journal. initialize sets
 * the identity and support folder; until then no file path exists and entries reach only memory
 * and the journal. The app.log folder is named by scope(), a hash of the bound owner's email and
 * company, so bindOwner switches files and clears the ring, replaying pre-sign-in lines. Files
 * rotate above a size limit, write failures become a stored storage error instead of escaping, and
 * m_mutex guards the shared state.
 */
#include "journal/logger_service.h"

#include "core/async.h"
#include "core/append_file.h"
#include "core/error.h"
#include "core/paths.h"
#include "core/utc_time.h"
#include "platform/crypto.h"
#include "journal/diagnostic_journal.h"
#include "journal/diagnostic_redaction.h"

#include <sys/stat.h>

#include <array>
#include <atomic>

namespace kelvara {
namespace {

// Written once at the top of a file whose size is zero, followed by the identity JSON; see
// appendToFile.
constexpr const char* kUsageLogHeader = "Kelvara desktop DoIP usage log";
constexpr const char* kClosed = "The diagnostic log was closed before the attempt's journal opened.";

/// The start line's data: the attempt's id and fields.
Json attemptStartedData(const DiagnosticJournal& journal) {
    Json data = Json::object();
    data["test_id"] = journal.testId();
    // Fields are assigned after test_id, so a field named test_id overwrites the journal's id.
    for (const auto& [key, value] : journal.fields().items()) {
        data[key] = value;
    }
    return data;
}

/// The logger whose F line receives failures of detached work.
std::atomic<LoggerService*>& unhandledErrorLogger() {
    // A function-local static that outlives any single service; while it is null the installed
    // sink drops errors.
    static std::atomic<LoggerService*> logger{nullptr};
    return logger;
}

void routeUnhandledErrorsTo(LoggerService* logger) {
    unhandledErrorLogger().store(logger);
    // The sink reloads the pointer on each call, so once the destructor clears it, errors no
    // longer reach the destroyed service.
    setUnhandledErrorSink([](std::exception_ptr error) {
        if (LoggerService* target = unhandledErrorLogger().load()) {
            target->logger().f(std::move(error));
        }
    });
}

/// Byte offset after the first `count` characters of UTF-8 text, or npos when it is not longer.
std::size_t offsetAfterCharacters(std::string_view text, std::size_t count) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx are UTF-8 continuation bytes; only lead bytes count. Example:
        // "héllo" with count 2 returns 3, because é occupies bytes 1 and 2 and l at byte 3 is the
        // third lead byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (characters == count) {
                return i;
            }
            ++characters;
        }
    }
    // Text of exactly `count` characters also yields npos, since a return needs a further lead
    // byte.
    return std::string_view::npos;
}

std::filesystem::path numberedCopy(const std::filesystem::path& file, int number) {
    return file.string() + "." + std::to_string(number);
}

/// app.log.2 becomes app.log.3 (replacing it), app.log.1 becomes app.log.2, app.log becomes
/// app.log.1; copies that do not exist are skipped.
void rotate(const std::filesystem::path& file) {
    // Descending order is required: going upward would rename app.log onto app.log.1 before
    // app.log.1 had moved to .2.
    for (int number = LoggerService::kRotatedCopies; number >= 1; --number) {
        const auto from = number == 1 ? file : numberedCopy(file, number - 1);
        // An error from exists counts as absence; the rename below throws when it fails.
        std::error_code missing;
        if (!std::filesystem::exists(from, missing)) {
            continue;
        }
        std::filesystem::rename(from, numberedCopy(file, number));
    }
}

[[noreturn]] void throwMissingSupportFolder() {
    throw FileSystemError("The application-support folder is not available", "");
}

} // namespace

LoggerService& LoggerService::shared() {
    // Never destroyed: code that runs while the process exits may still log.
    static LoggerService* const service = new LoggerService;
    return *service;
}

// Starts from the current identity so entries logged before initialize finishes still carry one in
// the file header.
LoggerService::LoggerService() : m_identity(AppIdentity::current()) {}

LoggerService::~LoggerService() {
    LoggerService* self = this;
    // Clears the global pointer only if it still names this instance, leaving routing set up by
    // another service untouched.
    if (unhandledErrorLogger().compare_exchange_strong(self, nullptr)) {
        setUnhandledErrorSink({});
    }
}

QCoro::Task<> LoggerService::initialize() {
    // Installed before the first suspension so failures of detached work during loading are
    // already logged.
    routeUnhandledErrorsTo(this);
    auto loading = AppIdentity::load();
    const AppIdentity identity = co_await std::move(loading);
    {
        const std::lock_guard lock(m_mutex);
        m_identity = identity;
    }
    const auto folder = applicationSupportFolder();
    if (!folder) {
        throwMissingSupportFolder();
    }
    {
        const std::lock_guard lock(m_mutex);
        m_supportDirectory = *folder;
        // Before this, m_appLogFile is empty and write skips the file.
        updateAppLogFile();
    }
    std::error_code error;
    // Only the logs root is created here; openAppLog creates the per-scope folder on first append.
    std::filesystem::create_directories(*folder / "logs", error);
    if (error) {
        throw FileSystemError("Cannot create folder (" + error.message() + ")", (*folder / "logs").string());
    }
    // Goes through the normal write path, so it is the first line in the newly resolved file,
    // after the header.
    m_logger.i("Application started", identity.toJson());
}

std::string LoggerService::entryText(LogLevel level, std::string_view message, const std::optional<Json>& data,
                                     const std::exception_ptr& error,
                                     const std::optional<std::string>& stackTrace) const {
    // Result looks like "<ISO time> [<level char>] <message> <json> <error>", with a redacted
    // stack trace on the next line when present.
    std::string entry = formatIso8601(utcNow());
    entry += " [";
    entry += static_cast<char>(level);
    entry += "] ";
    entry += redactDiagnosticText(message);
    if (data) {
        entry += ' ';
        entry += diagnosticJson(*data);
    }
    if (error) {
        entry += ' ';
        entry += redactDiagnosticText(errorText(error));
    }
    if (stackTrace && !stackTrace->empty()) {
        entry += '\n';
        entry += redactDiagnosticText(*stackTrace);
    }
    return entry;
}

std::optional<std::string_view> LoggerService::remember(std::string_view entry) {
    // Entries up to kMemoryEntryCharacters characters are stored whole and the view returned by
    // push is written to the file instead of the entry and newline. Longer ones are stored cut
    // with kMemoryTruncationSuffix, and nullopt makes appendToFile write the full entry.
    const std::size_t cut = offsetAfterCharacters(entry, kMemoryEntryCharacters);
    if (cut == std::string::npos) {
        return m_recentLines.push({entry});
    }
    m_recentLines.push({entry.substr(0, cut), kMemoryTruncationSuffix});
    return std::nullopt;
}

void LoggerService::appendToFile(const std::filesystem::path& file, LogLevel level, std::string_view entry,
                                 std::optional<std::string_view> remembered) {
    try {
        AppendFile& out = openAppLog(file);
        std::string header;
        // m_appLogSize comes from openAppLog; zero means a new, rotated or emptied file.
        if (m_appLogSize == 0) {
            header = std::string(kUsageLogHeader) + "\n" + diagnosticJson(m_identity.toJson()) + "\n";
        }
        // The header may be an empty string; it is still passed as the first piece.
        std::array<std::string_view, 3> pieces{header};
        std::size_t count = 1;
        if (remembered) {
            pieces[count++] = *remembered;
        } else {
            pieces[count++] = entry;
            pieces[count++] = "\n";
        }
        out.append(std::span(pieces.data(), count));
        // Only error and fatal lines force a sync, so ordinary lines avoid the cost.
        if (level == LogLevel::error || level == LogLevel::fatal) {
            out.sync();
        }
    } catch (...) {
        // The next line opens the file afresh, creating its folder again.
        m_appLog.reset();
        // Rethrown so write can record the failure as the storage error.
        throw;
    }
}

AppendFile& LoggerService::openAppLog(const std::filesystem::path& file) {
    struct stat info {};
    // lstat sees a symbolic link itself, so its inode will not match the open file and the file is
    // reopened.
    bool exists = ::lstat(file.c_str(), &info) == 0;
    // Past kRotateAboveBytes the handle is closed before renaming, and exists=false forces a fresh
    // file at the original path.
    if (exists && static_cast<std::uintmax_t>(info.st_size) > kRotateAboveBytes) {
        m_appLog.reset();
        rotate(file);
        exists = false;
    }
    // The open file is kept while the path still names it: not removed, replaced, rotated away
    // or turned into a link by anyone else.
    const bool kept = m_appLog && exists && m_appLog->path() == file && info.st_dev == m_appLogDevice &&
                      info.st_ino == m_appLogInode;
    if (kept) {
        // Size is taken from this lstat so the header check reflects the file as it is now.
        m_appLogSize = static_cast<std::uintmax_t>(info.st_size);
        return *m_appLog;
    }
    m_appLog.reset();
    // Recreates the folder in case it was removed since the last open.
    std::filesystem::create_directories(file.parent_path());
    AppendFile& out = m_appLog.emplace(file);
    m_appLogSize = out.size();
    // Device and inode feed the kept check; if this lstat fails, the previous values stay.
    if (::lstat(file.c_str(), &info) == 0) {
        m_appLogDevice = info.st_dev;
        m_appLogInode = info.st_ino;
    }
    return out;
}

void LoggerService::write(LogLevel level, std::string_view message, std::optional<Json> data, std::exception_ptr error,
                          std::optional<std::string> stackTrace) noexcept {
    try {
        // The whole entry is handled under one lock, so the ring, the file and the journal receive
        // entries in the same order.
        const std::lock_guard lock(m_mutex);
        const std::string entry = entryText(level, message, data, error, stackTrace);
        // Memory is updated before storage, so the line stays in the recent context even when the
        // file write fails.
        const std::optional<std::string_view> remembered = remember(entry);
        const auto& file = m_appLogFile;
        try {
            if (file) {
                appendToFile(*file, level, entry, remembered);
            }
            if (m_activeJournal) {
                // The journal always gets the full entry, even when the memory copy was cut.
                m_activeJournal->logRedacted(entry);
            }
            if (file) {
                // Success clears an earlier storage error; with no file, any earlier error is
                // kept.
                m_storageError.reset();
            }
        } catch (...) {
            // Failures of the file or journal are kept as redacted text, since write is noexcept.
            m_storageError = redactDiagnosticText(errorText(std::current_exception()));
        }
    } catch (...) {
        // Out of memory while building the entry: there is nowhere left to report it.
    }
}

void LoggerService::bindOwner(std::optional<DiagnosticOwner> owner) {
    const std::lock_guard lock(m_mutex);
    // Same account means both absent, or equal email and company; locale is not compared.
    const bool sameAccount = owner.has_value() == m_owner.has_value() &&
                             (!owner ||
                              (owner->ownerEmail == m_owner->ownerEmail && owner->companyName == m_owner->companyName));
    if (sameAccount) {
        if (owner) {
            m_owner->locale = owner->locale; // the market may change; the account and its scope do not
        }
        return;
    }
    std::deque<std::string> preSignIn;
    // Only on the change from signed out to signed in are earlier ring lines kept for replay into
    // the new scope's log.
    if (!m_owner && owner) {
        preSignIn = m_recentLines.lines();
    }
    m_owner = std::move(owner);
    // The new owner changes scope(), moving the file to another hash folder or back to
    // "anonymous".
    updateAppLogFile();
    // Cleared so one account's lines do not appear in another's remembered context.
    m_recentLines.clear();
    m_logger.i(m_owner ? "Account session ready" : "Account session ended", m_identity.toJson());
    for (const std::string& line : preSignIn) {
        // Replayed at debug level with email addresses replaced by "[account]".
        m_logger.d("Pre-sign-in context", Json{{"entry", replaceEmailAddresses(line, "[account]")}});
    }
}

QCoro::Task<std::shared_ptr<DiagnosticJournal>> LoggerService::startTest(Json fields, std::string kind,
                                                                         std::optional<DiagnosticProfile> profile,
                                                                         std::optional<std::string> reuseTestId) {
    const auto guard = m_lifetime.guard();
    std::shared_ptr<DiagnosticJournal> journal;
    // A new journal is seeded with the current remembered text. Resuming uses the stored support
    // folder and falls back to applicationSupportFolder when initialize has not set it.
    if (!reuseTestId) {
        auto created = DiagnosticJournal::create(rememberedText(), std::move(fields), m_identity, std::move(kind),
                                                 m_owner, std::move(profile), m_supportDirectory);
        std::shared_ptr<DiagnosticJournal> opened = co_await std::move(created);
        journal = std::move(opened);
    } else {
        const auto root = m_supportDirectory ? m_supportDirectory : applicationSupportFolder();
        if (!root) {
            throwMissingSupportFolder();
        }
        auto resumed = DiagnosticJournal::resume(std::move(fields), *reuseTestId, m_identity, m_owner,
                                                 std::move(profile), *root);
        std::shared_ptr<DiagnosticJournal> opened = co_await std::move(resumed);
        journal = std::move(opened);
    }
    // Checked after the awaits; it throws with kClosed instead of attaching the journal when the
    // guard fails.
    guard.require(kClosed);
    setActiveJournal(journal);
    // Logged after activation so the start line also lands in the new journal.
    m_logger.i("Diagnostic attempt started", attemptStartedData(*journal));
    co_return journal;
}

void LoggerService::setActiveJournal(std::shared_ptr<DiagnosticJournal> journal) {
    const std::lock_guard lock(m_mutex);
    m_activeJournal = std::move(journal);
}

void LoggerService::finishTest(const std::shared_ptr<DiagnosticJournal>& journal) {
    const std::lock_guard lock(m_mutex);
    // Only the active journal is detached; a stale or null argument leaves a newer one in place.
    if (journal && journal == m_activeJournal) {
        m_activeJournal.reset();
    }
}

RedactedText LoggerService::rememberedText() const {
    const std::lock_guard lock(m_mutex);
    return m_recentLines.joined();
}

std::string LoggerService::recentContext() const {
    const RedactedText text = rememberedText();
    // Piece sizes are summed first so the string allocates once.
    std::size_t size = 0;
    for (const std::string_view piece : text.pieces) {
        size += piece.size();
    }
    std::string context;
    context.reserve(size);
    for (const std::string_view piece : text.pieces) {
        context += piece;
    }
    return context;
}

std::deque<std::string> LoggerService::recentLines() const {
    const std::lock_guard lock(m_mutex);
    return m_recentLines.lines();
}

std::string LoggerService::scope() const {
    const std::lock_guard lock(m_mutex);
    if (!m_owner) {
        // Names the log folder used before sign-in.
        return "anonymous";
    }
    // The newline keeps email "a" with company "bc" distinct from "ab" with "c"; the hex SHA-256
    // becomes the folder name.
    const std::string account = m_owner->ownerEmail + "\n" + m_owner->companyName;
    return sha256Hex(QByteArrayView(account.data(), static_cast<qsizetype>(account.size())));
}

std::optional<std::filesystem::path> LoggerService::appLogFile() const {
    const std::lock_guard lock(m_mutex);
    return m_appLogFile;
}

void LoggerService::updateAppLogFile() {
    m_appLogFile = m_supportDirectory ? std::optional(*m_supportDirectory / "logs" / scope() / "app.log")
                                      : std::nullopt;
}

std::optional<std::string> LoggerService::storageError() const {
    const std::lock_guard lock(m_mutex);
    return m_storageError;
}

void LoggerService::setStorageError(std::string text) {
    const std::lock_guard lock(m_mutex);
    // Redacted like internal failures; the next successful file append clears it.
    m_storageError = redactDiagnosticText(text);
}

} // namespace kelvara
