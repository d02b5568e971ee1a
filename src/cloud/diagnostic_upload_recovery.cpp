// Recovery of the attempts that a closed application left recording.

#include "cloud/diagnostic_upload_service.h"

#include "core/async.h"
#include "core/error.h"
#include "core/file_lock.h"
#include "core/utc_time.h"
#include "cloud/diagnostic_manifest_values.h"
#include "cloud/diagnostic_upload_log.h"
#include "journal/diagnostic_id.h"
#include "journal/diagnostic_journal.h"
#include "journal/diagnostic_manifest.h"
#include "journal/logger_service.h"

#include <array>
#include <set>

namespace kelvara {

using detail::hasState;
using detail::manifestText;
using detail::testIdData;

namespace {

/// The capture keys that name the attempt, copied into the recovered manifest in this order.
constexpr std::array<const char*, 17> kIdentityKeys{
    "app_version", "build_number", "platform",    "client_type",  "diagnostic_transport",
    "session_id",  "test_id",      "owner_email", "company_name", "locale",
    "kind",        "brand",        "model",       "vin",          "license_plate",
    "profile_id",  "profile_hash"};

/// A capture whose finish was written: the journal's own outcome stands.
bool isFinishedCapture(const Json& capture) {
    // A capture counts as finished only with both "completedAt" and a status other than
    // "recording"; a missing status counts as unfinished.
    const Json* status = optionalMember(capture, "status");
    return optionalMember(capture, "completedAt") && status && *status != "recording";
}

// Replaces any earlier status and error, and stamps recovered_at with the given time.
void markInterrupted(Json& capture, UtcTime now) {
    capture["status"] = "interrupted";
    capture["recovered_at"] = formatIso8601(now);
    capture["error"] = DiagnosticUploadService::kInterruptedError;
}

/// The record's files that are present, in the order of the artifact suffixes.
Json presentArtifacts(const std::filesystem::path& scans, const std::string& testId) {
    Json names = Json::array();
    for (const auto suffix : kDiagnosticArtifactSuffixes) {
        const std::string name = testId + "." + std::string(suffix);
        std::error_code error;
        // symlink_status keeps links out, and a status error counts as not a regular file, so that
        // name is left out.
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(scans / name, error))) {
            names.push_back(name);
        }
    }
    return names;
}

/// The old manifest's entries (in their places) with the capture's identity and the recovered
/// state, outcome and errors.
Json recoveredManifest(const std::optional<Json>& old, const Json& capture, const Json& outcome, Json files) {
    // Starting from the old manifest keeps its other entries. An identity key is overwritten only
    // when the capture has it.
    Json manifest = old ? *old : Json::object();
    for (const char* key : kIdentityKeys) {
        if (capture.contains(key)) {
            manifest[key] = capture.at(key);
        }
    }
    const Json* createdAt = old ? optionalMember(*old, "created_at") : nullptr;
    // The old created_at wins; otherwise the capture's startedAt is used, or null when the capture
    // has none.
    manifest["created_at"] = createdAt ? *createdAt : memberOrNull(capture, "startedAt");
    // "pending" makes the record eligible for the next upload pass.
    manifest["state"] = "pending";
    manifest["outcome"] = outcome;
    const Json* attempts = old ? optionalMember(*old, "attempts") : nullptr;
    // Recovery keeps the old retry count and does not reset it; a new manifest starts at 0.
    manifest["attempts"] = attempts ? *attempts : Json(0);
    manifest["error_message"] = memberOrNull(capture, "error");
    manifest["error_type"] = memberOrNull(capture, "error_type");
    manifest["stack_trace"] = memberOrNull(capture, "stack_trace");
    manifest["files"] = std::move(files);
    return manifest;
}

Json recoveredData(const std::string& testId, const Json& outcome) {
    return Json{{"test_id", testId}, {"outcome", outcome}};
}

} // namespace

QCoro::Task<> DiagnosticUploadService::recoverInterrupted() {
    // self keeps the service alive across the suspensions below.
    const auto self = shared_from_this();
    for (const std::string& testId : recoveryCandidates()) {
        // An attempt still recorded by a live journal is skipped.
        if (DiagnosticJournal::isRecording(testId)) {
            continue;
        }
        std::optional<FileLock> lock;
        try {
            lock = FileLock::tryAcquire(*root() / "scans" / (testId + ".lock"));
        } catch (const FileSystemError&) {
            // Not lockable here: leave it to whoever can open it.
        }
        // An attempt whose lock is held or could not be taken is skipped.
        if (!lock) {
            continue;
        }
        // settled turns a failure into a value, so one bad attempt is logged and the loop goes on.
        // The lock is released either way.
        auto recovering = settled(recoverLocked(testId));
        const Settled<void> recovered = co_await std::move(recovering);
        if (!recovered) {
            m_logger.write(LogLevel::warning, "Could not recover diagnostic attempt", testIdData(testId),
                           recovered.failure);
        }
        lock->release();
    }
}

std::vector<std::string> DiagnosticUploadService::recoveryCandidates() {
    std::vector<std::string> candidates;
    std::set<std::string> seen;
    // The set drops duplicates while candidates keeps first-seen order.
    const auto add = [&](const std::string& testId) {
        if (seen.insert(testId).second) {
            candidates.push_back(testId);
        }
    };
    for (const Json& manifest : records()) {
        if (hasState(manifest, "recording")) {
            add(manifestText(manifest, "test_id"));
        }
    }
    // A capture whose manifest was never written: the application closed during the journal's start.
    for (const auto& testId : detail::fileStemsEndingWith(*root() / "scans", ".json", "the diagnostic records")) {
        std::error_code error;
        // A capture file with a valid record id but no manifest is a candidate; an error from
        // exists also counts as no manifest.
        if (isDiagnosticRecordId(testId) && !std::filesystem::exists(manifestFile(testId), error)) {
            add(testId);
        }
    }
    return candidates;
}

QCoro::Task<> DiagnosticUploadService::recoverLocked(std::string testId) {
    const std::optional<Json> manifest = read(testId);
    // A missing manifest goes on to recovery. One owned by another account, or not recording, is
    // left alone.
    if (manifest && (!owns(*manifest) || !hasState(*manifest, "recording"))) {
        co_return;
    }
    const auto captureFile = artifact(testId, testId + ".json");
    Json capture = readDiagnosticJsonObject(captureFile);
    // This throw reaches recoverInterrupted, which logs it and releases the lock.
    if (!owns(capture)) {
        throw StateError("The diagnostic capture belongs to another account.");
    }
    Json outcome = "interrupted";
    // A finished capture gives its own status as the outcome and is not rewritten. Otherwise the
    // capture is marked interrupted first, and the manifest is written only after that write
    // completes, so a failed write leaves the manifest recording for the next start.
    if (isFinishedCapture(capture)) {
        outcome = capture["status"];
    } else {
        markInterrupted(capture, m_clock.utcNow());
        auto writeDiagnosticJsonTask = writeDiagnosticJson(captureFile, capture);
        co_await std::move(writeDiagnosticJsonTask);
    }
    Json recovered = recoveredManifest(manifest, capture, outcome, presentArtifacts(*root() / "scans", testId));
    // The manifest write joins the queue's serial chain, so it cannot interleave with an upload
    // pass's mutations.
    auto writeInTurnTask = writeInTurn(manifestFile(testId), std::move(recovered));
    co_await std::move(writeInTurnTask);
    m_logger.write(LogLevel::info, "Diagnostic attempt recovered", recoveredData(testId, outcome));
}

} // namespace kelvara
