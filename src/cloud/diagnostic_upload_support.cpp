// Support requests, report outcomes beside a test's record, and the operations alerts.

#include "cloud/diagnostic_upload_service.h"

#include "core/append_file.h"
#include "core/async.h"
#include "core/error.h"
#include "core/utc_time.h"
#include "cloud/diagnostic_manifest_values.h"
#include "cloud/diagnostic_ops_alert.h"
#include "cloud/market_config.h"
#include "journal/diagnostic_journal.h"
#include "journal/diagnostic_manifest.h"
#include "journal/diagnostic_redaction.h"
#include "journal/logger_service.h"

#include <algorithm>

namespace kelvara {

using detail::hasState;
using detail::isFlagSet;
using detail::manifestCounter;
using detail::manifestText;

namespace {

// Syncs before closing, so the appended marker is on disk before the caller goes on to change the
// manifest.
void appendSynced(const std::filesystem::path& file, std::string_view text) {
    AppendFile output(file);
    output.append(text);
    output.sync();
    output.close();
}

// Frames the logger's recent context between marker lines, so the support request stands out
// inside the trace log.
std::string supportTraceMarker(const std::string& now, const std::string& recentContext) {
    return "\n--- Support requested " + now + " ---\n" + recentContext + "\n";
}

// Writes one newline-terminated JSON object per event, in the same line format as the events file.
std::string supportEventLine(const std::string& now, const std::string& testId) {
    return diagnosticJson(Json{{"timestamp", now}, {"test_id", testId}, {"event", "support_requested"}}) + "\n";
}

/// The record's value of `key` when present and not none, else `fallback`.
Json valueOr(const Json* record, std::string_view key, const char* fallback) {
    const Json* value = record ? optionalMember(*record, key) : nullptr;
    return value ? *value : Json(fallback);
}

/// A new support record's fields; `owned` is the record the user asked about when it is the
/// account's (its files deleted).
Json supportFields(const Json* owned, const std::optional<std::string>& requested) {
    // related_test_id is written only when an owned record was found. It holds the id the caller
    // passed, or null when the record came from the last support request. Example: sendSupport()
    // with no id, where the last support record's files are deleted, gives related_test_id null
    // with that record's brand, model and vin.
    Json fields = Json::object();
    if (owned) {
        fields["related_test_id"] = requested ? Json(*requested) : Json(nullptr);
    }
    fields["brand"] = valueOr(owned, "brand", "Support");
    fields["model"] = valueOr(owned, "model", "Desktop");
    fields["vin"] = valueOr(owned, "vin", "Unknown");
    return fields;
}

// Copies only the vehicle and profile keys the record has; missing keys stay missing rather than
// getting defaults.
Json followUpFields(const std::string& testId, const Json& record) {
    Json fields{{"support_reason", "report_followup"}, {"related_test_id", testId}};
    for (const char* key : {"brand", "model", "vin", "profile_id", "profile_hash"}) {
        if (const Json* value = optionalMember(record, key)) {
            fields[key] = *value;
        }
    }
    return fields;
}

Json followUpFinishFields(const std::string& testId, const std::string& certificateId) {
    return Json{{"related_test_id", testId}, {"certificate_id", certificateId}};
}

Json reportOutcomeFile(const std::string& testId, const std::string& certificateId, const std::string& outcome,
                       const std::exception_ptr& error, const LoggerService& logger) {
    Json file{{"test_id", testId}, {"certificate_id", certificateId}, {"outcome", outcome}};
    const Json identity = logger.identity().toJson();
    // Identity fields are merged after test_id, certificate_id and outcome, so an identity key
    // with one of those names overwrites it.
    for (const auto& [key, value] : identity.items()) {
        file[key] = value;
    }
    file["application_context"] = logger.recentContext();
    if (error) {
        file["error_message"] = errorText(error);
    }
    return file;
}

// Lists the report file only once, so repeated reports add no duplicates. The record is set back
// to pending so a later pass uploads it again, while an attempt still recording keeps that state.
void linkOutcome(Json& manifest, const std::string& reportFile, const std::string& certificateId) {
    const auto files = detail::listedFiles(manifest);
    if (!manifest["files"].is_array()) {
        manifest["files"] = Json::array();
    }
    if (std::find(files.begin(), files.end(), reportFile) == files.end()) {
        manifest["files"].push_back(reportFile);
    }
    manifest["certificate_id"] = certificateId;
    manifest["state"] = hasState(manifest, "recording") ? "recording" : "pending";
}

Json reportLinkData(const std::string& testId, const std::string& certificateId, const std::string& outcome) {
    return Json{{"test_id", testId}, {"certificate_id", certificateId}, {"outcome", outcome}};
}

/// The manifest an alert about a failed report describes: the record with the report's facts.
Json reportMissingManifest(Json manifest, const std::string& certificateId, const std::string& outcome,
                           const std::exception_ptr& error) {
    // The manifest is a by-value copy, so these report facts reach only the alert, not the stored
    // manifest.
    manifest["certificate_id"] = certificateId;
    manifest["error_message"] = error ? Json(errorText(error)) : Json(nullptr);
    manifest["outcome"] = outcome;
    return manifest;
}

// A missing or non-array notification_attempted counts as never tried.
bool alreadyTried(const Json& manifest, const std::string& eventType) {
    const auto found = manifest.find("notification_attempted");
    return found != manifest.end() && found->is_array() &&
           std::find(found->begin(), found->end(), Json(eventType)) != found->end();
}

Json alertData(const std::string& testId, const std::string& eventType, bool accepted) {
    return Json{{"test_id", testId}, {"event_type", eventType}, {"accepted", accepted}};
}

DiagnosticSendResult sendResult(std::string testId, const std::optional<Json>& manifest) {
    DiagnosticSendResult result;
    result.testId = std::move(testId);
    // A manifest that is gone when re-read gives uploaded false.
    result.uploaded = manifest && hasState(*manifest, "uploaded");
    return result;
}

} // namespace

// ---- support requests ----

void DiagnosticUploadService::requestSupport(Json& manifest, const std::string& testId) {
    // Refuses when either the manifest or the journal says the test is still recording, before any
    // file is touched.
    if (hasState(manifest, "recording") || DiagnosticJournal::isRecording(testId)) {
        throw StateError(kWaitForTest);
    }
    const std::string now = formatIso8601(m_clock.utcNow());
    // The trace and events files get their markers first; the state, timestamp and
    // content_revision change only if both appends succeed.
    appendSynced(artifact(testId, testId + ".log"), supportTraceMarker(now, m_logger.recentContext()));
    appendSynced(artifact(testId, testId + ".events.jsonl"), supportEventLine(now, testId));
    manifest["state"] = "pending";
    manifest["support_requested_at"] = now;
    advanceCounter(manifest, "content_revision");
}

void DiagnosticUploadService::advanceCounter(Json& manifest, std::string_view key) {
    if (!detail::advanceManifestCounter(manifest, key)) {
        m_logger.logger().w("Diagnostic manifest counter restarted",
                            Json{{"test_id", manifestText(manifest, "test_id")}, {"counter", std::string(key)}});
    }
}

QCoro::Task<DiagnosticSendResult> DiagnosticUploadService::sendSupport(std::optional<std::string> testId) {
    // Holds a strong reference so the service outlives every await below.
    const auto self = shared_from_this();
    if (m_isBusy()) {
        throw StateError(kWaitForTest);
    }
    // An explicit id takes precedence; otherwise the request goes back to the support record this
    // service last created.
    const std::optional<std::string> lookFor = testId ? testId : m_lastSupportTestId;
    std::optional<Json> found = lookFor ? read(*lookFor) : std::nullopt;
    // Another account's record counts as not found, so none of its fields are copied into a new
    // support record.
    if (found && !owns(*found)) {
        found.reset();
    }
    // Markers can be appended only while the record's local files exist; otherwise a new support
    // record is created.
    if (found && !isFlagSet(*found, "local_payload_removed")) {
        const std::string id = manifestText(*found, "test_id");
        auto requested = mutate(id, [this, id](Json& manifest) { requestSupport(manifest, id); });
        const std::optional<Json> written = co_await std::move(requested);
        (void)written;
        auto delivered = deliver(id);
        co_return co_await std::move(delivered);
    }
    auto created = createSupportRecord(supportFields(found ? &*found : nullptr, testId), Json::object());
    std::string id = co_await std::move(created);
    // Remembered so that a later sendSupport() without an id goes back to this record.
    m_lastSupportTestId = id;
    auto delivered = deliver(std::move(id));
    co_return co_await std::move(delivered);
}

QCoro::Task<DiagnosticSendResult> DiagnosticUploadService::deliver(std::string testId) {
    // Forced so the retry back-off cannot delay a user's support request.
    auto flushTask = flush(true);
    co_await std::move(flushTask);
    std::optional<Json> manifest = read(testId);
    if (!manifest || !hasState(*manifest, "uploaded")) {
        // A pass already under way may have started before the request: one more, forced.
        auto retriedFlushTask = flush(true);
        co_await std::move(retriedFlushTask);
        manifest = read(testId);
    }
    co_return sendResult(std::move(testId), manifest);
}

QCoro::Task<std::string> DiagnosticUploadService::createSupportRecord(Json fields, Json finishFields) {
    auto started = m_logger.startTest(std::move(fields), "support");
    const std::shared_ptr<DiagnosticJournal> journal = co_await std::move(started);
    // The journal counts as finished even when its finish fails, so it is never left open.
    auto finishing = settled(journal->finish("complete", std::move(finishFields)));
    const Settled<void> finished = co_await std::move(finishing);
    // Runs before the rethrow, so the logger lets go of the journal even when finishing failed.
    m_logger.finishTest(journal);
    finished.rethrowFailure();
    co_return journal->testId();
}

// ---- report outcomes ----

QCoro::Task<> DiagnosticUploadService::recordReport(std::optional<std::string> testId, std::string certificateId,
                                                    std::string outcome, std::exception_ptr error) {
    const auto self = shared_from_this();
    // Without an id, or without a storage root, there is nowhere to store an outcome.
    if (!testId || !root()) {
        co_return;
    }
    const std::optional<Json> manifest = read(*testId);
    if (!manifest || !owns(*manifest)) {
        co_return;
    }
    // The record's files are gone, so the outcome goes to a follow-up record, and the recursive
    // call links it there through the normal path.
    if (isFlagSet(*manifest, "local_payload_removed")) {
        auto following = followUpFor(*testId, *manifest, certificateId);
        const std::string followUp = co_await std::move(following);
        auto recordReportTask = recordReport(followUp, certificateId, outcome, error);
        co_await std::move(recordReportTask);
        co_return;
    }
    auto linkReportTask = linkReport(*testId, std::move(certificateId), std::move(outcome), error, *manifest);
    co_await std::move(linkReportTask);
}

QCoro::Task<std::string> DiagnosticUploadService::followUpFor(std::string testId, Json manifest,
                                                              std::string certificateId) {
    const auto earlier = manifest.find("report_followup_id");
    // Reuses an earlier follow-up while it is readable, the account's and still has its files.
    // Repeated reports for one test then collect in a single follow-up; otherwise a new one is
    // created and linked from the record.
    if (earlier != manifest.end() && earlier->is_string()) {
        const std::optional<Json> followUp = read(earlier->get<std::string>());
        if (followUp && owns(*followUp) && !isFlagSet(*followUp, "local_payload_removed")) {
            co_return earlier->get<std::string>();
        }
    }
    auto created = createSupportRecord(followUpFields(testId, manifest), followUpFinishFields(testId, certificateId));
    const std::string followUpId = co_await std::move(created);
    auto linked = mutate(testId, [followUpId, certificateId](Json& record) {
        record["certificate_id"] = certificateId;
        record["report_followup_id"] = followUpId;
    });
    const std::optional<Json> written = co_await std::move(linked);
    (void)written;
    co_return followUpId;
}

QCoro::Task<> DiagnosticUploadService::linkReport(std::string testId, std::string certificateId, std::string outcome,
                                                  std::exception_ptr error, Json linked) {
    const std::string reportFile = testId + ".report.json";
    // The report file is written under scans before the manifest lists it, so a pass never sees a
    // listed file that is missing.
    auto stored = writeDiagnosticJson(*root() / "scans" / reportFile,
                                      reportOutcomeFile(testId, certificateId, outcome, error, m_logger));
    co_await std::move(stored);
    auto marked = mutate(testId, [this, reportFile, certificateId](Json& manifest) {
        linkOutcome(manifest, reportFile, certificateId);
        advanceCounter(manifest, "content_revision");
    });
    const std::optional<Json> written = co_await std::move(marked);
    (void)written;
    m_logger.logger().i("Report linked to diagnostic attempt", reportLinkData(testId, certificateId, outcome));
    // Only report_failed raises an alert. It describes the manifest as read before this change,
    // with the report's facts added.
    if (outcome == "report_failed") {
        auto notifyOnceTask = notifyOnce(reportMissingManifest(std::move(linked), certificateId, outcome, error),
                                         "report_missing");
        co_await std::move(notifyOnceTask);
    }
    // Starts an upload pass without waiting, so the newly linked outcome is sent soon.
    retryInBackground();
}

QCoro::Task<bool> DiagnosticUploadService::manages(std::optional<std::string> testId) {
    if (!testId || !root()) {
        co_return false;
    }
    const std::optional<Json> manifest = read(*testId);
    co_return (manifest && owns(*manifest));
}

// ---- operations alerts ----

QCoro::Task<> DiagnosticUploadService::notifyOnce(Json manifest, std::string eventType) {
    const auto self = shared_from_this();
    // A cheap check on the caller's copy; claimAlert checks again against the current manifest.
    if (!owns(manifest) || alreadyTried(manifest, eventType)) {
        co_return;
    }
    auto claiming = settled(claimAlert(manifestText(manifest, "test_id"), eventType));
    const Settled<bool> claimed = co_await std::move(claiming);
    // When the claim was lost or the manifest is gone, nothing is sent. When the claim itself
    // failed, sending is skipped and the failure is only logged below.
    if (claimed && !*claimed.value) {
        co_return;
    }
    std::exception_ptr failure = claimed.failure;
    // Ownership is checked again, because the account may have changed while the claim was
    // written.
    if (!failure && owns(manifest)) {
        auto sending = settled(sendAlert(std::move(manifest), eventType));
        const Settled<void> sent = co_await std::move(sending);
        failure = sent.failure;
    }
    // Every failure ends here as a warning and is never thrown, so callers can await this after
    // their own work without risk of failing.
    if (failure) {
        m_logger.logger().w("Mobile ops notification unavailable", std::nullopt, failure);
    }
}

QCoro::Task<bool> DiagnosticUploadService::claimAlert(std::string testId, std::string eventType) {
    // Written before anything is sent, so a kind is tried at most once per record whatever the
    // request's fate; a copy of the manifest that is already out of date cannot send it twice.
    bool claimed = false;
    // claimed is captured by reference; that is valid only because the mutation is awaited within
    // this frame.
    auto written = mutate(testId, [&claimed, eventType](Json& manifest) {
        if (alreadyTried(manifest, eventType)) {
            return;
        }
        if (!manifest["notification_attempted"].is_array()) {
            manifest["notification_attempted"] = Json::array();
        }
        manifest["notification_attempted"].push_back(eventType);
        claimed = true;
    });
    const std::optional<Json> manifest = co_await std::move(written);
    // True only when this call appended the kind and the write took place.
    co_return manifest.has_value() && claimed;
}

QCoro::Task<> DiagnosticUploadService::sendAlert(Json manifest, std::string eventType) {
    const QByteArray body = diagnosticOpsAlertBody(diagnosticOpsAlertPayload(manifest, eventType));
    // Without configured settings, the deployment file is loaded again for each alert.
    const DeploymentSettings settings = m_settings ? *m_settings : DeploymentSettings::load();
    // The report routes' base, so that a base written with a trailing "/" gives one "/" here too.
    std::string url = MarketConfig::reportApiBaseUrl(settings) + kAlertRoute;
    HttpRequest alert = HttpRequest::jsonPost(std::move(url), body, DiagnosticUploadService::kAlertTimeout);
    alert.sendOnce = true; // each kind is tried once per record, so the HTTP stack must not repeat it
    auto exchange = m_client->send(std::move(alert));
    const HttpResponse response = co_await std::move(exchange);
    // A non-2xx status is only logged as not accepted and does not throw; transport failures
    // propagate to notifyOnce.
    const bool accepted = response.status >= 200 && response.status <= 299;
    m_logger.logger().i("Mobile ops notification attempted",
                        alertData(manifestText(manifest, "test_id"), eventType, accepted));
}

} // namespace kelvara
