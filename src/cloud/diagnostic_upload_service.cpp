/*
 * Keeps a queue of diagnostic records, one JSON manifest per test id in the support directory's
 * "diagnostic_queue" folder, and uploads each as one combined log. start recovers interrupted
 * attempts, counts the queue and arms a retry timer. Each pass runs only while holding
 * "upload.lock". It stages and uploads the pending records that are due, marks each one uploaded
 * or pending with a backoff, then deletes the local files of uploaded records once they pass the
 * size or age limits. Every manifest rewrite runs through one serial chain and the manifest guard,
 * and every step first checks that the record belongs to the signed-in account.
 */
#include "cloud/diagnostic_upload_service.h"

#include "core/append_file.h"
#include "core/async.h"
#include "core/atomic_file.h"
#include "core/background.h"
#include "core/error.h"
#include "core/file_lock.h"
#include "core/utc_time.h"
#include "cloud/auth_session_service.h"
#include "cloud/diagnostic_manifest_values.h"
#include "cloud/diagnostic_upload_log.h"
#include "journal/diagnostic_id.h"
#include "journal/diagnostic_journal.h"
#include "journal/diagnostic_manifest.h"
#include "journal/diagnostic_redaction.h"
#include "journal/logger_service.h"
#include "platform/crypto.h"

#include <QFile>

#include <algorithm>

namespace kelvara {

using detail::createFolder;
using detail::hasState;
using detail::isFlagSet;
using detail::listedFiles;
using detail::manifestCounter;
using detail::manifestText;
using detail::testIdData;

namespace {

// mutate and writeInTurn share this key, so all manifest rewrites in the queue run one at a time.
constexpr const char* kSerialKey = "diagnostic upload queue";

/// 30 × 2^n seconds with n clamped to 0..7, clamped to 30 s..1 h: 60 s after the first failure.
std::chrono::seconds retryDelay(std::int64_t attempts) {
    // Clamping the exponent bounds the shift for any attempt count: attempts 10 gives exponent 7,
    // which is 3840 s before the final clamp to kLongestRetryDelay.
    const auto exponent = std::clamp<std::int64_t>(attempts, 0, 7);
    const std::chrono::seconds delay{30LL << exponent};
    return std::clamp(delay, DiagnosticUploadService::kFirstRetryDelay, DiagnosticUploadService::kLongestRetryDelay);
}

// Reads the whole file into memory. A failed open throws with an empty path.
std::string fileSha256(const std::filesystem::path& file) {
    QFile input(QString::fromStdString(file.string()));
    if (!input.open(QIODevice::ReadOnly)) {
        throw FileSystemError("Diagnostic artifact is missing or is not a regular file.", "");
    }
    return sha256Hex(input.readAll());
}

/// Copies one artifact into the staging folder, hashes the copy and appends its section to the
/// combined log; runs off the GUI thread.
std::string stageSection(const std::filesystem::path& source, const std::filesystem::path& copy,
                         const std::filesystem::path& log, const std::string& suffix) {
    std::error_code error;
    // The staged copy is read once, so the returned hash and the appended section come from the
    // same bytes.
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        throw FileSystemError("Cannot stage the diagnostic artifact (" + error.message() + ")", copy.string());
    }
    QFile input(QString::fromStdString(copy.string()));
    if (!input.open(QIODevice::ReadOnly)) {
        throw FileSystemError("Cannot read the staged diagnostic artifact", copy.string());
    }
    const QByteArray bytes = input.readAll();
    input.close();
    std::string hash = sha256Hex(bytes);
    AppendFile(log).append(combinedLogSection(suffix, bytes));
    // A failed removal is ignored here; clearStaging removes leftovers after the upload.
    std::filesystem::remove(copy, error);
    return hash;
}

/// Removes the files of a staging folder (links themselves, never their targets; folders stay),
/// then the folder when it is empty. Leftovers are harmless: the next upload replaces them.
void clearStaging(const std::filesystem::path& staging) {
    std::error_code error;
    // Every call shares one error code, so any error ends the walk, a failed removal included, and
    // the rest waits for a later upload.
    for (std::filesystem::directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_directory(error) || it->is_symlink(error)) {
            std::filesystem::remove(it->path(), error);
        }
    }
    // The folder itself goes only when it is a real directory, not a link, and is already empty.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(staging, error)) &&
        std::filesystem::is_empty(staging, error)) {
        std::filesystem::remove(staging, error);
    }
}

Json uploadedData(const std::string& testId, bool complete) {
    return Json{{"test_id", testId}, {"complete", complete}};
}

} // namespace

std::shared_ptr<DiagnosticUploadService>
DiagnosticUploadService::create(std::function<bool()> isBusy, LoggerService& logger, AuthSessionService& auth,
                                std::shared_ptr<DiagnosticStorage> storage, DiagnosticUploadOptions options) {
    // create is the only path shown that builds the service inside a shared_ptr, which the
    // coroutines' shared_from_this calls need.
    return std::make_shared<DiagnosticUploadService>(Token{}, std::move(isBusy), logger, auth, std::move(storage),
                                                     options);
}

DiagnosticUploadService::DiagnosticUploadService(Token, std::function<bool()> isBusy, LoggerService& logger,
                                                 AuthSessionService& auth, std::shared_ptr<DiagnosticStorage> storage,
                                                 DiagnosticUploadOptions options)
    : m_isBusy(std::move(isBusy)), m_logger(logger), m_auth(auth), m_storage(std::move(storage)),
      m_clock(*options.clock), m_retryInterval(options.retryInterval), m_settings(std::move(options.settings)),
      m_client(options.httpFactory ? options.httpFactory() : makeHttpClientFactory({.clock = options.clock})()),
      m_serial(SerialChain::kWaitLimit, *options.clock) {
    // A missing busy check becomes one that never reports busy, so later calls need no null test.
    if (!m_isBusy) {
        m_isBusy = [] { return false; };
    }
}

DiagnosticUploadService::~DiagnosticUploadService() {
    // dispose also closes the client, so close can run twice.
    m_client->close();
}

// ---- files and manifests ----

std::optional<std::filesystem::path> DiagnosticUploadService::root() const {
    // Empty when the logger has no support directory. queueFolder, manifestFile and artifact
    // dereference it, so start, flush and retryInBackground check it first.
    return m_logger.supportDirectory();
}

std::filesystem::path DiagnosticUploadService::queueFolder() const {
    return *root() / "diagnostic_queue";
}

std::filesystem::path DiagnosticUploadService::manifestFile(const std::string& testId) const {
    return queueFolder() / (testId + ".json");
}

std::optional<Json> DiagnosticUploadService::read(const std::string& testId) {
    // Invalid ids never become paths.
    if (!isDiagnosticRecordId(testId)) {
        return std::nullopt;
    }
    const auto file = manifestFile(testId);
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        return std::nullopt;
    }
    try {
        Json manifest = readDiagnosticJsonObject(file);
        const auto id = manifest.find("test_id");
        // A manifest whose "test_id" is not the same string as its file name counts as absent.
        if (id == manifest.end() || !id->is_string() || *id != testId) {
            return std::nullopt;
        }
        return manifest;
    } catch (...) {
        m_logger.logger().w("Diagnostic manifest retained for support", testIdData(testId), std::current_exception());
        return std::nullopt;
    }
}

bool DiagnosticUploadService::owns(const Json& manifest) const {
    // After dispose or sign-out nothing is owned, so every later check in a pass or a mutation
    // fails.
    if (m_disposed || !m_auth.signedIn()) {
        return false;
    }
    const auto email = manifest.find("owner_email");
    const auto company = manifest.find("company_name");
    // Both "owner_email" and "company_name" must be strings equal to the signed-in account's
    // values.
    return email != manifest.end() && email->is_string() && *email == m_auth.email() && company != manifest.end() &&
           company->is_string() && *company == m_auth.companyName();
}

std::vector<Json> DiagnosticUploadService::records() {
    std::vector<Json> result;
    for (const auto& testId : detail::fileStemsEndingWith(queueFolder(), ".json", "the diagnostic queue")) {
        auto manifest = read(testId);
        if (manifest && owns(*manifest)) {
            result.push_back(std::move(*manifest));
        }
    }
    return result;
}

std::filesystem::path DiagnosticUploadService::artifact(const std::string& testId, const std::string& name) const {
    // Both the id and the name are checked before any path is built.
    if (!isDiagnosticRecordId(testId) || !isDiagnosticArtifactOf(testId, name)) {
        throw FormatError("Invalid diagnostic artifact name.");
    }
    auto path = *root() / "scans" / name;
    // A link could lead out of the support folder: only the journal's own regular files count.
    std::error_code error;
    // symlink_status does not follow links, so a link with an artifact's name is refused.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) {
        throw FileSystemError("Diagnostic artifact is missing or is not a regular file.", "");
    }
    return path;
}

std::uintmax_t DiagnosticUploadService::listedBytes(const Json& manifest) const {
    const std::string testId = manifestText(manifest, "test_id");
    std::uintmax_t total = 0;
    for (const auto& name : listedFiles(manifest)) {
        try {
            std::error_code error;
            const auto size = std::filesystem::file_size(artifact(testId, name), error);
            // A file whose size cannot be read adds 0.
            total += error ? 0 : size;
        } catch (const Error&) {
            // A refused or unreadable name adds nothing.
        }
    }
    return total;
}

QCoro::Task<std::optional<Json>> DiagnosticUploadService::mutate(std::string testId,
                                                                 std::function<void(Json&)> change) {
    std::function<QCoro::Task<std::optional<Json>>()> action = [this, testId, change] {
        return mutateUnderManifest(testId, change);
    };
    auto done = m_serial.run<std::optional<Json>>(kSerialKey, std::move(action));
    co_return co_await std::move(done);
}

QCoro::Task<std::optional<Json>> DiagnosticUploadService::mutateUnderManifest(std::string testId,
                                                                              std::function<void(Json&)> change) {
    std::function<QCoro::Task<std::optional<Json>>()> write = [this, testId, change] {
        return rewriteManifest(testId, change);
    };
    auto done = withDiagnosticManifest<std::optional<Json>>(manifestFile(testId), std::move(write));
    co_return co_await std::move(done);
}

QCoro::Task<std::optional<Json>> DiagnosticUploadService::rewriteManifest(std::string testId,
                                                                          std::function<void(Json&)> change) {
    // The manifest is read again inside the guard, so the change applies to the current file
    // rather than to a caller's copy. Nothing is written when the record is missing or not owned.
    std::optional<Json> manifest = read(testId);
    if (!manifest || !owns(*manifest)) {
        co_return std::nullopt;
    }
    change(*manifest);
    auto written = writeDiagnosticJson(manifestFile(testId), *manifest);
    co_await std::move(written);
    co_return manifest;
}

void DiagnosticUploadService::refreshCount() {
    // Bytes and the pending count cover only records not yet uploaded. The latest test id skips
    // kind "support".
    const auto owned = records();
    int pending = 0;
    std::uintmax_t bytes = 0;
    std::vector<const Json*> tests;
    for (const Json& manifest : owned) {
        if (!hasState(manifest, "uploaded")) {
            ++pending;
            bytes += listedBytes(manifest);
        }
        if (manifestText(manifest, "kind") != "support") {
            tests.push_back(&manifest);
        }
    }
    // The sort compares created_at as text, which orders ISO-8601 times of the same format by
    // time. Ties keep the records() order, and the back entry is the newest.
    std::stable_sort(tests.begin(), tests.end(), [](const Json* a, const Json* b) {
        return manifestText(*a, "created_at") < manifestText(*b, "created_at");
    });
    m_pendingUploadCount = pending;
    m_pendingBytes = bytes;
    m_latestTestId = tests.empty() ? std::nullopt : std::optional<std::string>(manifestText(*tests.back(), "test_id"));
    // No signal is emitted after dispose.
    if (!m_disposed) {
        emit changed();
    }
}

// ---- lifecycle ----

QCoro::Task<> DiagnosticUploadService::start() {
    const auto self = shared_from_this();
    if (!root() || m_disposed) {
        co_return;
    }
    createFolder(queueFolder());
    // removeStaleTemporaries runs before recovery, which writes manifests into this folder.
    removeStaleTemporaries(queueFolder());
    // Recovery runs before refreshCount, so the recovered records are counted.
    auto recoverInterruptedTask = recoverInterrupted();
    co_await std::move(recoverInterruptedTask);
    refreshCount();
    if (m_disposed) {
        co_return;
    }
    // The timer is built once, so a second start adds no second timer.
    if (!m_retryTimer) {
        m_retryTimer = std::make_unique<QTimer>();
        m_retryTimer->setInterval(m_retryInterval);
        QObject::connect(m_retryTimer.get(), &QTimer::timeout, this, &DiagnosticUploadService::retryInBackground);
        m_retryTimer->start();
    }
    // The first pass starts now instead of one interval later.
    retryInBackground();
}

void DiagnosticUploadService::retryInBackground() {
    if (m_disposed || !root() || m_isBusy()) {
        return;
    }
    // The pass is detached; its failures are logged by flushLoggingFailure and go no further.
    detach(flushLoggingFailure(shared_from_this()));
}

QCoro::Task<> DiagnosticUploadService::flushLoggingFailure(std::shared_ptr<DiagnosticUploadService> self) {
    try {
        auto flushTask = self->flush();
        co_await std::move(flushTask);
    } catch (...) {
        self->m_logger.logger().w("Diagnostic queue unavailable", std::nullopt, std::current_exception());
    }
}

QCoro::Task<> DiagnosticUploadService::flush(bool force) {
    const auto self = shared_from_this();
    if (!root() || m_disposed || m_isBusy()) {
        co_return;
    }
    auto pass = m_flushing.join([this, force] { return runPass(force); });
    co_await std::move(pass);
}

void DiagnosticUploadService::dispose() {
    m_disposed = true;
    // Running tasks see m_disposed, and so a false owns, at their next check and stop.
    m_retryTimer.reset();
    m_client->close();
    QObject::disconnect(this, &DiagnosticUploadService::changed, nullptr, nullptr);
}

std::string DiagnosticUploadService::remoteBase(const Json& manifest) {
    return diagnosticRemoteBase(manifest);
}

// ---- the pass ----

QCoro::Task<> DiagnosticUploadService::runPass(bool force) {
    std::exception_ptr failure;
    std::optional<FileLock> lock;
    try {
        createFolder(queueFolder());
        // When another holder has the lock, the pass skips uploads and cleanup but still refreshes
        // the counts.
        lock = FileLock::tryAcquire(queueFolder() / "upload.lock");
        if (lock) {
            auto visitRecordsTask = visitRecords(force);
            co_await std::move(visitRecordsTask);
            auto cleanupUploadedTask = cleanupUploaded();
            co_await std::move(cleanupUploadedTask);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The lock is released before the counts are refreshed, whether the pass failed or not.
    if (lock) {
        lock->release();
    }
    try {
        refreshCount();
    } catch (...) {
        // The first failure is kept. It is rethrown only after the counts are refreshed.
        failure = failure ? failure : std::current_exception();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

bool DiagnosticUploadService::isHeldBack(const Json& manifest, bool force) const {
    if (force) {
        return false;
    }
    // When next_attempt_at does not parse, the record is not held back.
    const auto nextAttempt = parseIso8601(manifestText(manifest, "next_attempt_at"));
    return nextAttempt && *nextAttempt > m_clock.utcNow();
}

QCoro::Task<> DiagnosticUploadService::visitRecords(bool force) {
    for (const Json& manifest : records()) {
        // break, not continue: once disposed, busy or signed out, the rest of the pass is dropped.
        if (m_disposed || m_isBusy() || !owns(manifest)) {
            break;
        }
        if (!hasState(manifest, "pending") || isHeldBack(manifest, force)) {
            continue;
        }
        auto uploadTask = upload(manifest);
        co_await std::move(uploadTask);
    }
}

QCoro::Task<> DiagnosticUploadService::upload(Json manifest) {
    const std::string testId = manifestText(manifest, "test_id");
    const auto staging = *root() / "diagnostic_upload_staging" / testId;
    createFolder(staging);
    std::exception_ptr failure;
    try {
        auto transferAndMarkTask = transferAndMark(testId);
        co_await std::move(transferAndMarkTask);
    } catch (...) {
        failure = std::current_exception();
    }
    std::exception_ptr escaped;
    // The transfer's failure is recorded in the manifest and logged by markFailure, not rethrown.
    // Only a failure of markFailure itself escapes, and it does so after the staging folder is
    // cleared.
    if (failure) {
        try {
            auto markFailureTask = markFailure(manifest, failure);
            co_await std::move(markFailureTask);
        } catch (...) {
            escaped = std::current_exception();
        }
    }
    clearStaging(staging);
    if (escaped) {
        std::rethrow_exception(escaped);
    }
}

QCoro::Task<> DiagnosticUploadService::transferAndMark(std::string testId) {
    const std::optional<Json> current = read(testId);
    if (!current) {
        throw StateError("The diagnostic manifest can no longer be read.");
    }
    // Taken before staging; markSuccess compares it, so content changed during the upload leaves
    // the record pending.
    const std::int64_t startRevision = manifestCounter(*current, "content_revision");
    // Returning without throwing leaves the record as it is, with no failure counted.
    if (!owns(*current) || m_isBusy() || DiagnosticJournal::isRecording(testId) || hasState(*current, "recording")) {
        co_return;
    }
    const auto staging = *root() / "diagnostic_upload_staging" / testId;
    auto stageLogTask = stageLog(*current, staging);
    StagedLog staged = co_await std::move(stageLogTask);

    // The upload is skipped when the stored format and every staged hash match. For example, after
    // hashes were recorded but the mark failed, the next pass re-stages, finds equal hashes and
    // goes straight to the check.
    bool stored = manifestText(*current, "uploaded_format") == kCombinedLogFormat;
    const Json* earlier = optionalObject(*current, "uploaded_hashes");
    for (const auto& [name, hash] : staged.hashes) {
        stored = stored && earlier && earlier->contains(name) && manifestText(*earlier, name) == hash;
    }
    if (!stored) {
        if (!owns(*current) || m_isBusy() || DiagnosticJournal::isRecording(testId)) {
            co_return;
        }
        // The storage gets a copy of the manifest to check the account again during the transfer.
        std::function<bool()> ownerCheck = [this, manifest = *current] { return owns(manifest); };
        auto uploading = uploadProtectedDiagnostic(*m_storage, staged.file, remoteBase(*current) + ".log",
                                                   std::move(ownerCheck), m_clock);
        co_await std::move(uploading);
        // If the account changed during the transfer, no hashes are recorded.
        if (!owns(*current)) {
            co_return;
        }
        Json hashes = Json::object();
        for (const auto& [name, hash] : staged.hashes) {
            hashes[name] = hash;
        }
        auto recorded = mutate(testId, [hashes](Json& manifest) {
            manifest["uploaded_hashes"] = hashes;
            manifest["uploaded_format"] = kCombinedLogFormat;
        });
        const std::optional<Json> written = co_await std::move(recorded);
        (void)written;
    }

    // The manifest is re-read after the hashes are recorded. matchesUploadedHashes hashes the live
    // files, so a file changed since staging makes complete false.
    const std::optional<Json> checked = read(testId);
    if (!checked) {
        throw StateError("The diagnostic manifest can no longer be read.");
    }
    if (!owns(*checked)) {
        co_return;
    }
    auto matchesUploadedHashesTask = matchesUploadedHashes(*checked);
    const bool complete = co_await std::move(matchesUploadedHashesTask);
    auto markSuccessTask = markSuccess(testId, startRevision, listedFiles(*checked), complete, *checked);
    co_await std::move(markSuccessTask);
}

QCoro::Task<DiagnosticUploadService::StagedLog> DiagnosticUploadService::stageLog(Json manifest,
                                                                                  std::filesystem::path staging) {
    const std::string testId = manifestText(manifest, "test_id");
    StagedLog staged;
    // Truncate mode starts the log fresh, so a previous attempt's sections are not kept.
    staged.file = staging / (testId + ".log");
    AppendFile(staged.file, AppendFile::Mode::truncate).append(combinedLogHeader(testId));
    for (const auto& name : listedFiles(manifest)) {
        // A change of account mid-staging throws. markFailure then does nothing, because owns is
        // false.
        if (!owns(manifest)) {
            throw StateError(kDiagnosticAccountChanged);
        }
        // The artifact path is resolved before the job runs. The suffix is the name after "<test
        // id>.", so "<id>.raw.log" gives "raw.log".
        std::function<std::string()> job = [source = artifact(testId, name), copy = staging / ("source-" + name),
                                            log = staged.file, suffix = name.substr(testId.size() + 1)] {
            return stageSection(source, copy, log, suffix);
        };
        auto runInBackgroundTask = runInBackground(std::move(job));
        std::string hash = co_await std::move(runInBackgroundTask);
        staged.hashes[name] = std::move(hash);
    }
    co_return staged;
}

QCoro::Task<bool> DiagnosticUploadService::matchesUploadedHashes(Json manifest) {
    const std::string testId = manifestText(manifest, "test_id");
    const Json* uploaded = optionalObject(manifest, "uploaded_hashes");
    bool complete = true;
    for (const auto& name : listedFiles(manifest)) {
        std::function<std::string()> hash = [file = artifact(testId, name)] { return fileSha256(file); };
        auto runInBackgroundTask = runInBackground(std::move(hash));
        const std::string current = co_await std::move(runInBackgroundTask);
        // Every file is still hashed after a mismatch. A missing "uploaded_hashes" object or name
        // makes the result false.
        complete = complete && uploaded && uploaded->contains(name) && manifestText(*uploaded, name) == current;
    }
    co_return complete;
}

QCoro::Task<> DiagnosticUploadService::markSuccess(std::string testId, std::int64_t startRevision,
                                                   std::vector<std::string> names, bool complete, Json checked) {
    const UtcTime now = m_clock.utcNow();
    // The lambda writes back into complete, so the logged value is the decision made on the fresh
    // manifest.
    auto marked = mutate(testId, [&complete, startRevision, names, now, testId](Json& manifest) {
        // A record that is recording again is left unchanged and logged as not complete.
        if (hasState(manifest, "recording") || DiagnosticJournal::isRecording(testId)) {
            complete = false;
            return;
        }
        auto files = listedFiles(manifest);
        // Same count and each current name among the staged names: files [a, b] against names [a,
        // c] gives false.
        const bool sameFiles = files.size() == names.size() && std::all_of(files.begin(), files.end(), [&](auto& n) {
                                   return std::find(names.begin(), names.end(), n) != names.end();
                               });
        complete = complete && manifestCounter(manifest, "content_revision") == startRevision && sameFiles;
        manifest["state"] = complete ? "uploaded" : "pending";
        if (complete) {
            manifest["uploaded_at"] = formatIso8601(now);
        }
        // last_error is cleared even when the record stays pending.
        manifest["last_error"] = nullptr;
    });
    const std::optional<Json> written = co_await std::move(marked);
    // Nothing is logged or notified when the manifest was not written or is no longer owned.
    if (!written || !owns(*written)) {
        co_return;
    }
    m_lastError.reset();
    m_logger.logger().i("Diagnostic log uploaded", uploadedData(testId, complete));
    const std::string outcome = manifestText(checked, "outcome");
    // Any outcome other than "complete" or "discovery_complete" notifies "diagnostic_incomplete"
    // through notifyOnce.
    if (outcome != "complete" && outcome != "discovery_complete") {
        auto notifying = notifyOnce(std::move(checked), "diagnostic_incomplete");
        co_await std::move(notifying);
    }
}

QCoro::Task<> DiagnosticUploadService::markFailure(Json manifest, std::exception_ptr failure) {
    if (!owns(manifest)) {
        co_return;
    }
    const std::string testId = manifestText(manifest, "test_id");
    // Set before the mutation, so the last error is kept even when the manifest is not written.
    m_lastError = redactDiagnosticText(errorText(failure));
    const UtcTime now = m_clock.utcNow();
    auto marked = mutate(testId, [this, lastError = *m_lastError, now, testId](Json& record) {
        if (hasState(record, "recording") || DiagnosticJournal::isRecording(testId)) {
            return;
        }
        record["state"] = "pending";
        // attempts is advanced before the delay is computed, so a first failure uses attempts 1,
        // which is 60 s.
        advanceCounter(record, "attempts");
        record["last_error"] = lastError;
        record["next_attempt_at"] = formatIso8601(now + retryDelay(manifestCounter(record, "attempts")));
    });
    const std::optional<Json> written = co_await std::move(marked);
    // Logged whether or not the manifest was written.
    m_logger.logger().w("Diagnostic log queued for retry", testIdData(testId), failure);
    if (written) {
        auto notifying = notifyOnce(*written, "upload_failed");
        co_await std::move(notifying);
    }
}

// ---- retention ----

QCoro::Task<> DiagnosticUploadService::cleanupUploaded() {
    const auto self = shared_from_this();
    std::vector<Json> owned = records();
    // The total counts every owned record, pending ones included, but only uploaded records are
    // removed.
    std::uintmax_t total = 0;
    for (const Json& record : owned) {
        total += listedBytes(record);
    }
    // Oldest first, so the oldest uploaded records are removed first.
    std::stable_sort(owned.begin(), owned.end(), [](const Json& a, const Json& b) {
        return manifestText(a, "created_at") < manifestText(b, "created_at");
    });
    const auto active = m_logger.activeJournal();
    // The active journal's record is never removed.
    const std::string activeId = active ? active->testId() : std::string();
    const UtcTime now = m_clock.utcNow();
    for (Json& record : owned) {
        if (!hasState(record, "uploaded") || isFlagSet(record, "local_payload_removed") ||
            manifestText(record, "test_id") == activeId) {
            continue;
        }
        const auto uploadedAt = parseIso8601(manifestText(record, "uploaded_at"));
        if (!uploadedAt) {
            continue;
        }
        // Exactly the limit is still within it.
        if (total <= kRetentionBytes && now - *uploadedAt < kRetentionAge) {
            continue;
        }
        auto removeFilesTask = removeFiles(std::move(record));
        const std::uintmax_t freed = co_await std::move(removeFilesTask);
        // min keeps the total from wrapping below zero when more was freed than counted, as when
        // files grew after counting.
        total -= std::min(total, freed);
    }
}

QCoro::Task<std::uintmax_t> DiagnosticUploadService::removeFiles(Json record) {
    const std::string testId = manifestText(record, "test_id");
    std::uintmax_t freed = 0;
    Json remaining = Json::array();
    for (const auto& name : listedFiles(record)) {
        try {
            const auto path = artifact(testId, name);
            std::error_code error;
            const auto size = std::filesystem::file_size(path, error);
            // A size or removal error becomes a FileSystemError, which is handled below.
            if (error || !std::filesystem::remove(path, error) || error) {
                throw FileSystemError("Cannot delete the uploaded diagnostic artifact", path.string());
            }
            freed += size;
        } catch (const FileSystemError&) {
            std::error_code error;
            // A name stays listed only while its file is still a regular file; missing or linked
            // names are dropped.
            if (std::filesystem::is_regular_file(std::filesystem::symlink_status(*root() / "scans" / name, error))) {
                remaining.push_back(name);
            }
        }
    }
    auto marked = mutate(testId, [remaining](Json& manifest) {
        manifest["files"] = remaining;
        // local_payload_removed is true only when no names remain; cleanup then skips the record.
        manifest["local_payload_removed"] = remaining.empty();
    });
    const std::optional<Json> written = co_await std::move(marked);
    (void)written;
    co_return freed;
}

// ---- the queue's chain ----

QCoro::Task<> DiagnosticUploadService::writeInTurn(std::filesystem::path file, Json map) {
    // Uses the same chain key as mutate and the manifest guard, but replaces the whole file with
    // map, with no read or ownership check.
    std::function<QCoro::Task<>()> write = [file, map] { return writeDiagnosticJson(file, map); };
    std::function<QCoro::Task<>()> action = [file, write] { return withDiagnosticManifest<void>(file, write); };
    auto done = m_serial.run<void>(kSerialKey, std::move(action));
    co_await std::move(done);
}

} // namespace kelvara
