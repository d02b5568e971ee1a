/*
 * Exercises the diagnostic upload queue's support requests and report-outcome links against a
 * DiagnosticQueueFixture that supplies a settable clock, recording storage, account sign-in, a
 * busy flag and helpers to read or edit manifests. Each async call is driven to completion with
 * runSync or runSyncError and then checked through the files it left: the trace log, the events
 * JSONL, the manifest in the queue folder and any report file. SupportRequest cases cover
 * appending to an owned record, falling back to a new KLV-SUPPORT record, reusing it, and
 * refusals. ReportLink cases cover outcome files, follow-up records and which ids the queue
 * manages.
 */
#include "cloud/diagnostic_queue_fixture.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "journal/diagnostic_journal.h"
#include "journal/diagnostic_manifest.h"
#include "kit/run_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using namespace kelvara::test;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Counts non-overlapping matches, because each search resumes after the end of the previous match;
// for example "aaaa" with "aa" gives 2, not 3.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Counts only the direct entries of the folder ending in ".json", without recursing; the tests
// compare this before and after a call to show that no manifest was created.
std::size_t manifestCount(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        count += entry.path().extension() == ".json" ? 1u : 0u;
    }
    return count;
}

// Helpers read a record's trace and events files from the scans folder and count the support
// markers and events in them.
class SupportRequest : public ::testing::Test {
protected:
    std::string trace(const std::string& id) const { return readFile(f.scans(id + ".log")); }
    std::string events(const std::string& id) const { return readFile(f.scans(id + ".events.jsonl")); }
    // The leading newline makes a marker count only when it starts its own line in the trace.
    std::size_t markers(const std::string& id) const { return occurrences(trace(id), "\n--- Support requested "); }
    std::size_t supportEvents(const std::string& id) const {
        return occurrences(events(id), R"("event":"support_requested")");
    }

    DiagnosticQueueFixture f;
};

} // namespace

// The clock moves one second per call so that each request gets a distinct support_requested_at.
// After the three calls the record holds three markers and three events, its revision is three
// higher and storage holds three uploads. The last upload holds all three markers, so the whole
// trace is uploaded each time. lastSupportTestId stays empty because no support record was
// created.
TEST_F(SupportRequest, eachRequestForAnOwnedTestAddsOneMarkerOneEventAndOneRevisionAndUploadsAtOnce) {
    const auto id = f.recordTest();
    // The baseline is read before the first request, so call n must give revision + n.
    const auto revision = f.manifest(id)["content_revision"].get<int>();
    auto queue = f.makeQueue();
    for (std::size_t call = 1; call <= 3; ++call) {
        SCOPED_TRACE(call);
        f.clock.advance(std::chrono::seconds(1));
        const DiagnosticSendResult result = runSync(queue->sendSupport(id));
        EXPECT_EQ(result.testId, id);
        EXPECT_TRUE(result.uploaded);
        EXPECT_EQ(markers(id), call);
        EXPECT_EQ(supportEvents(id), call);
        Json m = f.manifest(id);
        EXPECT_EQ(m["content_revision"], revision + static_cast<int>(call));
        EXPECT_EQ(m["support_requested_at"], formatIso8601(f.clock.utcNow()));
        EXPECT_EQ(m["state"], "uploaded");
        EXPECT_EQ(f.storage->stored.size(), call);
        EXPECT_EQ(occurrences(f.storage->stored.back().bytes.toStdString(), "--- Support requested "), call);
    }
    // The event line has no "data" member, and the marker carries the recent context.
    const std::string now = formatIso8601(f.clock.utcNow());
    EXPECT_THAT(events(id), HasSubstr(R"({"timestamp":")" + now + R"(","test_id":")" + id +
                                      R"(","event":"support_requested"})" + "\n"));
    EXPECT_THAT(trace(id), HasSubstr("\n--- Support requested " + now + " ---\n"));
    EXPECT_FALSE(queue->lastSupportTestId());
}

TEST_F(SupportRequest, aRecordThatCannotBeSentIsReplacedByANewSupportRecord) {
    struct Case {
        const char* name;
        std::function<std::optional<std::string>()> arrange;
        // The expected fields hold only the keys to check, so the record may carry other keys.
        Json expected; ///< the new record's fields; a null "related_test_id" means the id asked for
        // Tells whether the new record must carry related_test_id, which then equals the requested
        // id.
        bool related;
    };
    // Only an owned test whose files were removed lends its brand, model and vin to the new
    // record; every other case gets the Support, Desktop, Unknown placeholders.
    const Case cases[] = {
        {"no test and no earlier support record", [] { return std::optional<std::string>(); },
         Json{{"brand", "Support"}, {"model", "Desktop"}, {"vin", "Unknown"}}, false},
        {"a test of another account",
         [&] {
             // The test is recorded under the other account, and the fixture then switches back,
             // so the request comes from an account that does not own it.
             f.signIn(DiagnosticQueueFixture::kOtherEmail);
             const auto theirs = f.recordTest();
             f.signIn(DiagnosticQueueFixture::kEmail);
             return std::optional<std::string>(theirs);
         },
         Json{{"brand", "Support"}, {"model", "Desktop"}, {"vin", "Unknown"}}, false},
        {"an owned test whose files were deleted",
         [&] {
             const auto id = f.recordTest(
                 Json{{"brand", "Renault"}, {"model", "Megane E-Tech"}, {"vin", "VF1RCB00012345678"}});
             // These manifest edits make an uploaded record whose local payload is gone, leaving
             // nothing to append a marker to.
             f.editManifest(id, [](Json& m) {
                 m["state"] = "uploaded";
                 m["files"] = Json::array();
                 m["local_payload_removed"] = true;
             });
             return std::optional<std::string>(id);
         },
         Json{{"brand", "Renault"}, {"model", "Megane E-Tech"}, {"vin", "VF1RCB00012345678"}}, true},
        {"an id that is no record", [] { return std::optional<std::string>("KLV-TEST-1-0123456789abcdef01234567"); },
         Json{{"brand", "Support"}, {"model", "Desktop"}, {"vin", "Unknown"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto asked = c.arrange();
        // A fresh queue per case makes lastSupportTestId reflect only this case's request.
        auto queue = f.makeQueue();
        const DiagnosticSendResult result = runSync(queue->sendSupport(asked));
        EXPECT_THAT(result.testId, StartsWith("KLV-SUPPORT-"));
        EXPECT_TRUE(result.uploaded);
        EXPECT_EQ(queue->lastSupportTestId(), result.testId);
        Json m = f.manifest(result.testId);
        EXPECT_EQ(m["kind"], "support");
        EXPECT_EQ(m["outcome"], "complete");
        for (const auto& [key, value] : c.expected.items()) {
            EXPECT_EQ(m[key], value) << key;
        }
        EXPECT_EQ(m.contains("related_test_id"), c.related);
        if (c.related) {
            EXPECT_EQ(m["related_test_id"], *asked);
        }
        // The support record starts with the recent application context.
        EXPECT_THAT(trace(result.testId), HasSubstr("--- Application context ---"));
    }
}

// The second request without an id reuses the record that the first created, so the manifest count
// stays the same. Only one marker and one event are present after two requests, so creating the
// record adds none and reusing it adds one.
TEST_F(SupportRequest, aSecondRequestWithoutATestIdGoesToTheSameSupportRecord) {
    auto queue = f.makeQueue();
    const auto first = runSync(queue->sendSupport());
    const auto manifests = manifestCount(f.queueFolder());
    const auto second = runSync(queue->sendSupport());
    EXPECT_EQ(second.testId, first.testId);
    EXPECT_TRUE(second.uploaded);
    EXPECT_EQ(manifestCount(f.queueFolder()), manifests);
    EXPECT_EQ(markers(first.testId), 1u);
    EXPECT_EQ(supportEvents(first.testId), 1u);
}

// Each refusal must leave the manifest equal to before, write no marker or event, add no manifest
// and make no storage call.
TEST_F(SupportRequest, refusalsChangeNothing) {
    struct Case {
        const char* name;
        std::function<std::string()> arrange;
        std::string error;
    };
    // Holds the journal started by the second case so that it can be finished after the loop. Both
    // live->finish and logger.finishTest are called there.
    std::shared_ptr<DiagnosticJournal> live;
    const Case cases[] = {
        {"a vehicle operation runs",
         [&] {
             const auto id = f.recordTest();
             // The busy flag is the vehicle-operation case here; the loop clears it after each
             // case so that later cases are not refused for it.
             f.busy = true;
             return id;
         },
         "Bad state: Wait until the diagnostic test finishes."},
        {"the record is being recorded",
         [&] {
             // Starting a test leaves an open journal whose manifest is in the recording state.
             live = runSync(f.logger.startTest(Json{{"brand", "Volvo"}}));
             return live->testId();
         },
         "Bad state: Wait until the diagnostic test finishes."},
        {"the manifest still says recording",
         [&] {
             const auto id = f.recordTest();
             // Only the manifest state is changed, so the refusal comes from the manifest alone
             // and not from an open journal.
             f.editManifest(id, [](Json& m) { m["state"] = "recording"; });
             return id;
         },
         "Bad state: Wait until the diagnostic test finishes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = c.arrange();
        Json before = f.manifest(id);
        const auto manifests = manifestCount(f.queueFolder());
        auto queue = f.makeQueue();
        EXPECT_EQ(runSyncError(queue->sendSupport(id)), c.error);
        EXPECT_EQ(f.manifest(id), before);
        EXPECT_EQ(markers(id), 0u);
        EXPECT_EQ(supportEvents(id), 0u);
        EXPECT_EQ(manifestCount(f.queueFolder()), manifests);
        EXPECT_EQ(f.storage->calls, 0);
        f.busy = false;
    }
    runSync(live->finish());
    f.logger.finishTest(live);
}

// The trace marker is written before the events file is reached, so the failed request leaves one
// marker while the manifest stays unchanged.
TEST_F(SupportRequest, aMissingEventsFileFailsTheRequestAfterTheTraceMarker) {
    const auto id = f.recordTest();
    Json before = f.manifest(id);
    // Only the events file is removed; the trace and manifest remain.
    std::filesystem::remove(f.scans(id + ".events.jsonl"));
    auto queue = f.makeQueue();
    EXPECT_EQ(runSyncError(queue->sendSupport(id)),
              "FileSystemException: Diagnostic artifact is missing or is not a regular file., path = ''");
    EXPECT_EQ(markers(id), 1u);
    EXPECT_EQ(f.manifest(id), before);
}

// ---- report outcomes ----

namespace {

class ReportLink : public ::testing::Test {
protected:
    // With the queue held busy, the only manifest changes come from the calls under test.
    ReportLink() {
        // No background pass gets between a link and the checks.
        f.busy = true;
        queue = f.makeQueue();
    }
    // Reads a record's report outcome file from the scans folder.
    Json outcomeFile(const std::string& id) const { return readDiagnosticJsonObject(f.scans(id + ".report.json")); }

    DiagnosticQueueFixture f;
    std::shared_ptr<DiagnosticUploadService> queue;
};

} // namespace

// Each recordReport call raises content_revision by one and returns an uploaded record to pending.
// The report file is added to files once, and the outcome file holds the latest outcome with a
// fixed key order. A later flush uploads the record again with a report section in the bytes.
TEST_F(ReportLink, preparedThenCompleteLeavesOneOutcomeFileOneEntryAndTwoRevisions) {
    const auto id = f.recordTest();
    // Busy is cleared only around this flush, so that the new record is uploaded first and has a
    // state to return from.
    f.busy = false;
    runSync(queue->flush());
    f.busy = true;
    Json before = f.manifest(id);
    ASSERT_EQ(before["state"], "uploaded");

    runSync(queue->recordReport(id, "CERT-0042", "prepared"));
    runSync(queue->recordReport(id, "CERT-0042", "report_complete"));

    Json m = f.manifest(id);
    EXPECT_EQ(m["state"], "pending");
    EXPECT_EQ(m["certificate_id"], "CERT-0042");
    EXPECT_EQ(m["content_revision"], before["content_revision"].get<int>() + 2);
    EXPECT_THAT(m["files"], ElementsAre(id + ".log", id + ".json", id + ".events.jsonl", id + ".report.json"));
    Json outcome = outcomeFile(id);
    EXPECT_THAT(jsonKeys(outcome),
                ElementsAre("test_id", "certificate_id", "outcome", "app_version", "build_number", "platform",
                            "client_type", "diagnostic_transport", "session_id", "application_context"));
    EXPECT_EQ(outcome["outcome"], "report_complete");
    EXPECT_THAT(outcome["application_context"].get<std::string>(), HasSubstr("Report linked to diagnostic attempt"));
    EXPECT_THAT(f.logger.recentContext(),
                HasSubstr(R"({"test_id":")" + id + R"(","certificate_id":"CERT-0042","outcome":"report_complete"})"));

    f.busy = false;
    runSync(queue->flush());
    EXPECT_EQ(f.manifest(id)["state"], "uploaded");
    EXPECT_THAT(f.storage->stored.back().bytes.toStdString(), HasSubstr("\n--- Report outcome ---\n"));
}

// An outcome for a record still recording leaves its state alone but writes the report file. The
// supplied exception is stored as its type and message. When the test finishes, the manifest turns
// pending and already carries the certificate and report file.
TEST_F(ReportLink, aRecordStillRecordingStaysRecordingAndKeepsTheOutcomeAfterItsFinish) {
    const auto live = runSync(f.logger.startTest(Json{{"brand", "Volvo"}}));
    const auto id = live->testId();
    // The exception_ptr argument is the error that came with this outcome.
    runSync(queue->recordReport(id, "CERT-7", "prepared", std::make_exception_ptr(SocketError("no route"))));
    EXPECT_EQ(f.manifest(id)["state"], "recording");
    EXPECT_EQ(outcomeFile(id)["error_message"], "SocketException: no route");

    runSync(live->finish());
    f.logger.finishTest(live);
    Json m = f.manifest(id);
    EXPECT_EQ(m["state"], "pending");
    EXPECT_EQ(m["certificate_id"], "CERT-7");
    EXPECT_THAT(m["files"], ElementsAre(id + ".log", id + ".json", id + ".events.jsonl", id + ".report.json"));
}

// Once a record's payload is gone, its outcomes go to a KLV-SUPPORT follow-up. The follow-up
// copies the record's device fields and links back to it, and the record's manifest names it in
// report_followup_id.
TEST_F(ReportLink, outcomesOfARecordWhoseFilesAreGoneGoToAFollowUpThatIsReusedUntilItsFilesGoToo) {
    const auto id = f.recordTest(Json{{"brand", "Renault"}, {"model", "Zoe"}, {"vin", "VF1AG000000000001"}});
    const auto removeFiles = [&](const std::string& record) {
        f.editManifest(record, [](Json& m) {
            m["state"] = "uploaded";
            m["files"] = Json::array();
            m["local_payload_removed"] = true;
        });
    };
    removeFiles(id);

    runSync(queue->recordReport(id, "CERT-1", "prepared"));
    Json m = f.manifest(id);
    const std::string followUp = m["report_followup_id"].get<std::string>();
    EXPECT_THAT(followUp, StartsWith("KLV-SUPPORT-"));
    EXPECT_EQ(m["certificate_id"], "CERT-1");
    // The original record gets the certificate id but no report file.
    EXPECT_FALSE(std::filesystem::exists(f.scans(id + ".report.json")));

    Json fm = f.manifest(followUp);
    EXPECT_EQ(fm["kind"], "support");
    EXPECT_EQ(fm["support_reason"], "report_followup");
    EXPECT_EQ(fm["related_test_id"], id);
    EXPECT_EQ(fm["brand"], "Renault");
    EXPECT_EQ(fm["model"], "Zoe");
    EXPECT_EQ(fm["vin"], "VF1AG000000000001");
    EXPECT_EQ(fm["files"].back(), followUp + ".report.json");
    Json capture = readDiagnosticJsonObject(f.scans(followUp + ".json"));
    EXPECT_EQ(capture["related_test_id"], id);
    EXPECT_EQ(capture["certificate_id"], "CERT-1");
    EXPECT_EQ(outcomeFile(followUp)["outcome"], "prepared");

    // A second outcome reuses the same follow-up and overwrites its outcome.
    runSync(queue->recordReport(id, "CERT-1", "report_complete"));
    EXPECT_EQ(f.manifest(id)["report_followup_id"], followUp);
    EXPECT_EQ(outcomeFile(followUp)["outcome"], "report_complete");

    // When the follow-up's own payload is removed, the next outcome creates a different follow-up.
    removeFiles(followUp);
    runSync(queue->recordReport(id, "CERT-1", "report_complete"));
    const std::string next = f.manifest(id)["report_followup_id"].get<std::string>();
    EXPECT_NE(next, followUp);
    EXPECT_EQ(outcomeFile(next)["outcome"], "report_complete");
}

// manages is true only for a readable manifest of the signed-in account. For every other case,
// recordReport still completes but creates no manifest, and the other account's record gets
// neither a report file nor a certificate id.
TEST_F(ReportLink, recordsThatAreNotTheAccountsAreLeftAloneAndManagesSaysSo) {
    const auto mine = f.recordTest();
    f.signIn(DiagnosticQueueFixture::kOtherEmail);
    const auto theirs = f.recordTest();
    f.signIn(DiagnosticQueueFixture::kEmail);
    const std::string unreadable = "KLV-TEST-1767225600000-0123456789abcdef01234567";
    // A well-formed id whose manifest is not valid JSON.
    writeFileAtomically(f.queueFolder() / (unreadable + ".json"), "{not json");

    struct Case {
        const char* name;
        std::optional<std::string> id;
        bool managed;
    };
    const Case cases[] = {
        {"none", std::nullopt, false},        {"not a test id", std::string("../scans/x"), false},
        {"another account's", theirs, false}, {"unreadable manifest", unreadable, false},
        {"the account's", mine, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runSync(queue->manages(c.id)), c.managed);
        if (!c.managed) {
            const auto manifests = manifestCount(f.queueFolder());
            runSync(queue->recordReport(c.id, "CERT-9", "prepared"));
            EXPECT_EQ(manifestCount(f.queueFolder()), manifests);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(f.scans(theirs + ".report.json")));
    EXPECT_FALSE(f.manifest(theirs).contains("certificate_id"));
}
