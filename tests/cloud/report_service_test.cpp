/*
 * Tests the report service against a local report server, fake voucher routes, fake diagnostics
 * and storage, and a manual clock. Preparing saves a sanitised pending file and links it to the
 * diagnostic test. Submitting posts the payload, stores a per-account history entry, consumes a
 * voucher, uploads the log and completes the entry. Each case builds its own fixture, so files,
 * request records and links never carry over between cases. Tasks run through runSync, or settle
 * into a Deferred while the test advances the clock so time-outs and lock waits expire without
 * real waiting. Later cases drive the history directly, over full disks and damaged preference
 * values.
 */
#include "cloud/report_service_fixture.h"
#include "core/atomic_file.h"
#include "core/file_lock.h"
#include "core/paths.h"
#include "core/settings_ini.h"
#include "kit/interrupted_write.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"
#include "kit/small_filesystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <regex>

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// The single warning a submission returns, and its history entry keeps, when the consume request
// fails; a later submission reads it back from the history instead of consuming again.
constexpr const char* kVoucherWarning =
    "Report created; voucher update needs verification. No automatic repeat was sent.";
// Expected when the upload fails or the log path given to the report does not exist.
constexpr const char* kLogUploadWarning = "Report created; diagnostic log upload failed. Keep the local log.";

// What submissionFailure extracts from a ReportSubmissionException; outcomeUnknown defaults to
// false, so a missing exception yields an empty message and false after ADD_FAILURE has flagged
// the case.
struct Failure {
    std::string message;
    bool outcomeUnknown{false};
};

/// The lock of `path` in its turn, after every caller that asked before: the test's stand-in for
/// another instance. Asked for when called, since the task runs at once up to its first wait.
QCoro::Task<std::shared_ptr<FileLock>> lockInTurn(std::filesystem::path path, Clock& clock) {
    // The wait is bounded by PreferenceStore::kLockWaitLimit on the given clock, so under a
    // ManualClock it only gives up when the test advances that clock.
    auto taking = FileLock::acquireInTurn(std::move(path), PreferenceStore::kLockWaitLimit, clock);
    FileLock lock = co_await std::move(taking);
    // Held through a shared_ptr so the test can keep the lock beyond the task's lifetime and
    // release it explicitly before its next submission.
    co_return std::make_shared<FileLock>(std::move(lock));
}

// Runs the task to the end on this thread; only ReportSubmissionException is caught, so any other
// exception escapes and fails the test on its own.
Failure submissionFailure(QCoro::Task<ReportResult> task) {
    try {
        runSync(std::move(task));
    } catch (const ReportSubmissionException& e) {
        return {e.message(), e.outcomeUnknown()};
    }
    // Reached only when the task returned normally, which every caller treats as a test failure.
    ADD_FAILURE() << "no ReportSubmissionException";
    return {};
}

// Rebuilds the digit stamp the service puts into the log's object key: the first 19 characters of
// the time text, digits only. For a time shaped like the test_time values here
// ("YYYY-MM-DDThh:mm:ss.mmm"), the dashes, "T" and colons are dropped and the milliseconds are
// cut, leaving 14 digits.
std::string localStamp(const PreparedReport& report) {
    std::string stamp;
    for (const char c : report.testTimeText().substr(0, 19)) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            stamp += c;
        }
    }
    return stamp;
}

// The content written here is what the upload test compares byte for byte with the stored object.
std::filesystem::path writeTrace(const ReportServiceFixture& f) {
    const auto path = f.support.path() / "trace.log";
    writeFileAtomically(path, "trace lines\n");
    return path;
}

/// Replaces `file` with a folder that is not empty, so that nothing can be written in its place.
void putFolderInPlaceOf(const std::filesystem::path& file) {
    // The file is removed first so the folder can take its exact name; the "kept" child makes the
    // folder non-empty, so it cannot be removed as an empty one.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "kept");
}

// Linear search of the loaded history by certificate_id; it returns a copy, or nullopt when no
// entry has that id.
std::optional<Json> historyEntry(const ReportServiceFixture& f, const std::string& certificateId) {
    for (const Json& entry : f.service->loadHistory()) {
        if (entry["certificate_id"] == certificateId) {
            return entry;
        }
    }
    return std::nullopt;
}

} // namespace

// Preparing happens entirely before any request: a pending file, one diagnostic link and a log
// line, while the report server sees nothing.
TEST(ReportService, preparingSanitisesSavesAndLinksTheReportBeforeAnythingIsSent) {
    ReportServiceFixture f;
    // NaN has no JSON text form; the assertions show a NaN field is dropped from the payload and a
    // NaN inside an array is removed, so {1, NaN, 2} becomes {1, 2}.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Json data = ReportServiceFixture::reportData();
    data["Battery SoH"] = nan;
    data["cells"] = {1, nan, 2};
    // A version supplied by the form is overridden: the payload carries AppIdentity's current
    // version.
    data["app_version"] = "9.9.9-form";
    // The log path is recorded as given; the file need not exist when preparing.
    const PreparedReport report = f.prepare(data, "/var/tmp/trace.log");

    // The id is "KLV-", eight digits, "-" and six characters from A–Z and 2–9 with I, O, 0 and 1
    // left out.
    EXPECT_TRUE(std::regex_match(report.certificateId, std::regex("KLV-[0-9]{8}-[A-HJ-NP-Z2-9]{6}")));
    const Json saved = parseJson(readFile(f.pendingFile(report.certificateId)));
    // The pending file equals toJson exactly, so loadPending can rebuild the same report from it
    // later.
    EXPECT_EQ(saved, report.toJson());
    EXPECT_EQ(saved["owner_email"], ReportServiceFixture::kEmail);
    EXPECT_EQ(saved["locale"], "International");
    EXPECT_EQ(saved["log_file_path"], "/var/tmp/trace.log");
    const Json& payload = saved["payload"];
    EXPECT_FALSE(payload.contains("Battery SoH"));
    EXPECT_EQ(payload["cells"], Json({1, 2}));
    // Compared as compact text, so the user data's exact keys, values and order are fixed, not
    // only its content.
    EXPECT_EQ(dumpCompact(payload["userData"]),
              R"({"email":"tech@workshop.test","companyName":"Garage Nord","locale":"International"})");
    EXPECT_EQ(payload["certificate_id"], report.certificateId);
    EXPECT_EQ(payload["app_version"], AppIdentity::current().version);
    EXPECT_EQ(payload["platform"], "linux");
    // Exactly one link exists at this point, with outcome "prepared"; submission adds the second
    // link checked in later tests.
    ASSERT_EQ(f.diagnostics->linked.size(), 1u);
    EXPECT_EQ(f.diagnostics->linked[0].testId, data["diagnostic_test_id"].get<std::string>());
    EXPECT_EQ(f.diagnostics->linked[0].certificateId, report.certificateId);
    EXPECT_EQ(f.diagnostics->linked[0].outcome, "prepared");
    EXPECT_THAT(f.logger.recentContext(), HasSubstr("[I] Report prepared"));
    EXPECT_TRUE(f.reportApi.requests().empty());

    // After sign-out, prepare refuses, and the directory count below shows the refused call wrote
    // no second pending file.
    runSync(f.account->signOut());
    EXPECT_EQ(runSyncError(f.service->prepare(data, std::nullopt)), "Bad state: Please sign in first.");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.support.path() / "pending_reports"), {}), 1);
}

// The happy path with voucher consumption: the result has no warnings, the pending file is removed
// and the history gains a confirmed entry.
TEST(ReportService, aConfirmedReportLandsInTheHistoryAndItsPendingFileGoes) {
    ReportServiceFixture f({.voucherCustomer = true});
    Json data = ReportServiceFixture::reportData();
    // Path separators, "..", a backslash and a newline in brand and model are stored verbatim in
    // the history but cannot leak into the upload's object key.
    data["brand"] = "../Volvo/";
    data["model"] = "EX\\30\n";
    const PreparedReport report = f.prepare(data, writeTrace(f));
    const ReportResult result = runSync(f.service->submit(report));

    EXPECT_EQ(result.downloadUrl, ReportServiceFixture::kDownloadUrl);
    EXPECT_EQ(result.certificateId, report.certificateId);
    EXPECT_TRUE(result.warnings.empty());
    // The pending file goes only after success; every failure case below keeps it.
    EXPECT_FALSE(std::filesystem::exists(f.pendingFile(report.certificateId)));
    EXPECT_THAT(f.diagnostics->outcomes(), ElementsAre("prepared", "report_complete"));

    // The fixture's default market posts to "/en" with a JSON body.
    const auto requests = f.reportApi.requestsTo("/en");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    Json expectedPayload = report.payload;
    // The posted inner payload is the saved payload plus supports_cell_voltage_warning set to
    // true.
    expectedPayload["supports_cell_voltage_warning"] = true;
    EXPECT_EQ(ReportServiceFixture::innerPayload(requests[0]), expectedPayload);

    const auto entry = historyEntry(f, report.certificateId);
    ASSERT_TRUE(entry);
    Json stored = *entry;
    // dealer_insight arrives later from a separate request, so it is removed before the exact
    // comparison and checked once it appears.
    stored.erase("dealer_insight");
    const Json expected{{"certificate_id", report.certificateId},
                        {"download_url", ReportServiceFixture::kDownloadUrl},
                        {"test_time", report.testTimeText()},
                        {"brand", "../Volvo/"},
                        {"model", "EX\\30\n"},
                        {"vin", "YV1XZK9V0RA000001"},
                        {"car_name", "../Volvo/ EX\\30\n"},
                        {"report_language", "en"},
                        {"license_plate", "ABC123"},
                        {"voucher_consumption", "confirmed"},
                        {"warnings", Json::array()}};
    // car_name joins brand and model with one space; voucher_consumption reads "confirmed" once
    // the consume request succeeded.
    EXPECT_EQ(dumpCompact(stored), dumpCompact(expected));

    // One consume request, sent with an authorization header.
    const auto consumed = f.voucherApi.requestsTo("/voucher/consume");
    ASSERT_EQ(consumed.size(), 1u);
    EXPECT_TRUE(consumed[0].header("authorization").has_value());
    // The balance drops to 2; the failed-consume test shows it stays at 3 when consumption does
    // not succeed.
    EXPECT_EQ(f.account->voucherBalance(), 2);

    // No part of the payload can add a folder to the log's object key.
    ASSERT_EQ(f.storage->stored.size(), 1u);
    // The key is built from the identity, the company with its space replaced, the brand, model
    // and VIN made safe, and localStamp; no slash or ".." from the payload survives.
    EXPECT_EQ(f.storage->stored[0].path, std::string("protected/") + FakeDiagnosticStorage::kIdentityId +
                                             "/Garage_Nord/logs/__Volvo__EX_30__YV1XZK9V0RA000001_" +
                                             localStamp(report) + ".log");
    EXPECT_EQ(f.storage->stored[0].bytes, "trace lines\n");

    // Polls until the asynchronous dealer insight has been written into the history entry.
    ASSERT_TRUE(waitUntil([&] { return historyEntry(f, report.certificateId)->contains("dealer_insight"); }));
    EXPECT_EQ((*historyEntry(f, report.certificateId))["dealer_insight"], (Json{{"summary", "Healthy pack"}}));
    // The dealer insight request carries the same inner payload as the report request.
    EXPECT_EQ(ReportServiceFixture::innerPayload(f.reportApi.requestsTo("/dealer-insight/en").at(0)), expectedPayload);
}

// Every failure keeps the pending file, stores no history and consumes no voucher; outcomeUnknown
// tells whether the server might still have created the report.
TEST(ReportService, failuresAfterTheRequestMayHaveReachedTheServerLeaveTheOutcomeUnknown) {
    struct Case {
        const char* name;
        localcloud::HttpReply reply;
        const char* message; ///< "<id>" stands for the certificate id
        bool outcomeUnknown;
        bool reachesDeadline = false;
    };
    // Unknown covers no answer, a dropped socket, a 200 reply with a body of 2 << 20 = 2,097,152
    // spaces, 5xx statuses, and 200 replies that cannot be read or lack a URL. Known failures are
    // 400 and 201, whose messages only name the status and id.
    const Case cases[] = {
        {"time-out", localcloud::HttpReply::noAnswer(),
         "The report request timed out. Its server outcome is unknown. The saved scan keeps certificate <id>; verify "
         "before retrying.",
         true, true},
        {"socket failure", localcloud::HttpReply::drop(),
         "The connection failed. The scan is saved locally; the server outcome may be unknown. Verify before retrying.",
         true},
        {"other client failure", localcloud::HttpReply::json(200, std::string(2 << 20, ' ')),
         "The connection failed. Keep the saved certificate and verify the server outcome before retrying.", true},
        {"HTTP 503", localcloud::HttpReply::json(503, "{}"),
         "Report service returned HTTP 503. The saved scan has certificate <id>.", true},
        {"HTTP 500", localcloud::HttpReply::json(500, "{}"),
         "Report service returned HTTP 500. The saved scan has certificate <id>.", true},
        {"HTTP 400", localcloud::HttpReply::json(400, R"({"message":"bad vin"})"),
         "Report service returned HTTP 400. The saved scan has certificate <id>.", false},
        {"HTTP 201", localcloud::HttpReply::json(201, R"({"download_url":"u"})"),
         "Report service returned HTTP 201. The saved scan has certificate <id>.", false},
        {"unreadable answer", localcloud::HttpReply::json(200, "<html>busy</html>"),
         "The report server returned an unreadable response. Keep certificate <id> and verify the report before "
         "retrying.",
         true},
        {"a JSON array", localcloud::HttpReply::json(200, R"([{"download_url":"u"}])"),
         "The report server returned an unexpected response. Keep certificate <id> and verify the report before "
         "retrying.",
         true},
        {"no URL", localcloud::HttpReply::json(200, R"({"body":"{\"status\":\"created\"}"})"),
         "The server response has no report URL. Keep certificate <id> and verify the report before retrying.", true},
        {"an empty URL", localcloud::HttpReply::json(200, R"({"download_url":""})"),
         "The server response has no report URL. Keep certificate <id> and verify the report before retrying.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case, so requests, links and files from one case never reach the
        // next.
        ReportServiceFixture f({.voucherCustomer = true});
        f.reportApi.answer("/en", c.reply);
        const PreparedReport report = f.prepare();
        auto submission = f.service->submit(report);
        // Only the time-out case needs the clock: once the server holds the request, advancing by
        // kRequestTimeout makes the client give up, because noAnswer never replies.
        if (c.reachesDeadline) {
            ASSERT_TRUE(f.reportServer.waitForRequests(1));
            f.clock.advance(ReportService::kRequestTimeout);
        }
        const Failure failure = submissionFailure(std::move(submission));
        // Each expected message has its "<id>" filled in with this case's certificate id.
        const std::string message = std::regex_replace(c.message, std::regex("<id>"), report.certificateId);
        EXPECT_EQ(failure.message, message);
        EXPECT_EQ(failure.outcomeUnknown, c.outcomeUnknown);
        EXPECT_TRUE(std::filesystem::exists(f.pendingFile(report.certificateId)));
        EXPECT_TRUE(f.service->loadHistory().empty());
        EXPECT_TRUE(f.voucherApi.requestsTo("/voucher/consume").empty());
        // A failed request links "report_failed" even when its outcome is unknown; only a failure
        // after the server confirmed links "report_outcome_unknown".
        ASSERT_THAT(f.diagnostics->outcomes(), ElementsAre("prepared", "report_failed"));
        // linked[1] is the link made at failure and carries the same text the exception carries.
        EXPECT_EQ(f.diagnostics->linked[1].error, message);
        EXPECT_THAT(f.logger.recentContext(), HasSubstr("[E] Report submission failed"));
    }
}

// Two submissions of one report started before either finishes share one request, on both the
// success and the failure path.
TEST(ReportService, twoSubmissionsOfOneReportShareOneRequest) {
    for (const int status : {200, 503}) {
        SCOPED_TRACE(status);
        ReportServiceFixture f;
        if (status != 200) {
            f.reportApi.answerJson("/en", status, "{}");
        }
        const PreparedReport report = f.prepare();
        // Both tasks are created before either is run, so the second joins the first's request.
        auto first = f.service->submit(report);
        // The second call's log path is ignored: neither submission uploads anything.
        auto second = f.service->submit(report, "/elsewhere/ignored.log");
        if (status == 200) {
            EXPECT_EQ(runSync(std::move(first)).downloadUrl, ReportServiceFixture::kDownloadUrl);
            EXPECT_EQ(runSync(std::move(second)).downloadUrl, ReportServiceFixture::kDownloadUrl);
        } else {
            // With a 503 both tasks fail with the same message.
            EXPECT_EQ(runSyncError(std::move(first)), runSyncError(std::move(second)));
        }
        EXPECT_EQ(f.reportApi.requestsTo("/en").size(), 1u);
        EXPECT_TRUE(f.storage->stored.empty());
    }
}

// A history entry with the report's id answers the submission: its URL and warnings are returned
// and nothing is sent.
TEST(ReportService, aReportAlreadyInTheHistoryIsAnsweredFromThereWithoutATest) {
    ReportServiceFixture f({.voucherCustomer = true});
    const PreparedReport report = f.prepare();
    const Json stored{{"certificate_id", report.certificateId},
                      {"download_url", "https://reports.example.test/r/earlier.pdf"},
                      {"test_time", report.testTimeText()},
                      {"warnings", {"earlier warning"}}};
    // setRawHistory writes the history value directly, the way another instance would leave it.
    f.setRawHistory(dumpCompact(Json::array({stored})));

    const ReportResult result = runSync(f.service->submit(report));
    EXPECT_EQ(result.downloadUrl, "https://reports.example.test/r/earlier.pdf");
    EXPECT_EQ(result.warnings, std::vector<std::string>{"earlier warning"});
    EXPECT_TRUE(f.reportApi.requests().empty());
    EXPECT_TRUE(f.voucherApi.requestsTo("/voucher/consume").empty());
    // Answering from the history leaves the pending file in place.
    EXPECT_TRUE(std::filesystem::exists(f.pendingFile(report.certificateId)));
}

// A balance known to be zero stops the submission before the report request; an unknown balance
// lets it through.
TEST(ReportService, aKnownBalanceOfZeroIsRefusedBeforeAnyRequestAndAnUnknownOneIsNot) {
    ReportServiceFixture f({.voucherCustomer = true});
    const PreparedReport report = f.prepare();
    f.account->setVoucherBalance(0);
    EXPECT_EQ(runSyncError(f.service->submit(report)), "Bad state: No tests remain. Please redeem a voucher.");
    EXPECT_TRUE(f.reportApi.requests().empty());

    // nullopt means the balance is unknown, so the report is requested and the consume request is
    // still sent.
    f.account->setVoucherBalance(std::nullopt);
    EXPECT_EQ(runSync(f.service->submit(report)).downloadUrl, ReportServiceFixture::kDownloadUrl);
    EXPECT_EQ(f.voucherApi.requestsTo("/voucher/consume").size(), 1u);
}

// A failed consume still returns the created report, with a warning, and is never retried.
TEST(ReportService, aFailedConsumptionIsReportedOnceAndNeverRepeated) {
    ReportServiceFixture f({.voucherCustomer = true});
    f.voucherApi.answerJson("/voucher/consume", 500, "{}");
    const PreparedReport report = f.prepare();
    const ReportResult result = runSync(f.service->submit(report));
    EXPECT_EQ(result.warnings, std::vector<std::string>{kVoucherWarning});
    const auto entry = historyEntry(f, report.certificateId);
    ASSERT_TRUE(entry);
    // "unknown" records that the consume request may or may not have taken effect.
    EXPECT_EQ((*entry)["voucher_consumption"], "unknown");
    EXPECT_EQ((*entry)["warnings"], Json({kVoucherWarning}));
    EXPECT_EQ(f.account->voucherBalance(), 3);

    // The repeat submission is answered from the history with the same warning, and the consume
    // count stays at one.
    EXPECT_EQ(runSync(f.service->submit(report)).warnings, std::vector<std::string>{kVoucherWarning});
    EXPECT_EQ(f.voucherApi.requestsTo("/voucher/consume").size(), 1u);
}

// The server confirms, but the history cannot be written; the report exists, so the outcome is
// unknown instead of failed.
TEST(ReportService, aHistoryThatCannotBeWrittenAfterTheServerConfirmedLeavesTheOutcomeUnknown) {
    ReportServiceFixture f({.voucherCustomer = true});
    const PreparedReport report = f.prepare();
    // A folder takes the preferences file's place while the request is under way.
    f.reportApi.answerWith("/en", [&](const localcloud::HttpRequestSeen&) {
        // Runs inside the request handler, so the history becomes unwritable after the service has
        // read it and before it stores the entry.
        putFolderInPlaceOf(f.preferences().file());
        return localcloud::HttpReply::json(200,
                                           dumpCompact(Json{{"download_url", ReportServiceFixture::kDownloadUrl}}));
    });
    const Failure failure = submissionFailure(f.service->submit(report));
    EXPECT_TRUE(failure.outcomeUnknown);
    EXPECT_THAT(failure.message, HasSubstr(report.certificateId));
    EXPECT_THAT(failure.message, HasSubstr("verify the report outcome before retrying"));
    EXPECT_TRUE(std::filesystem::exists(f.pendingFile(report.certificateId)));
    // No voucher is consumed, since consumption comes after the stored history entry.
    EXPECT_TRUE(f.voucherApi.requestsTo("/voucher/consume").empty());
    // The report exists on the server: linked as an unknown outcome, not as a failed report.
    EXPECT_THAT(f.diagnostics->outcomes(), ElementsAre("prepared", "report_outcome_unknown"));
    EXPECT_EQ(f.diagnostics->linked[1].error, failure.message);
    EXPECT_THAT(f.logger.recentContext(), HasSubstr("[W] Report history write failed"));

    // Read before sending: the same unreadable history now stops the next try before its request.
    EXPECT_THAT(runSyncError(f.service->submit(report)), HasSubstr("FileSystemException"));
    // The second try stops before sending: still one request to "/en".
    EXPECT_EQ(f.reportApi.requestsTo("/en").size(), 1u);
}

// After the server created the report and the voucher was consumed, what goes wrong on this
// computer becomes a warning of the confirmed report, never a failure that invites a second one.
TEST(ReportService, aCreatedAndChargedReportIsReturnedWithAWarningWhateverFailsAfterwards) {
    // Each interference maps to the one warning expected in its result.
    constexpr const char* kPendingWarning =
        "Report created; its saved submission could not be removed. The confirmed report ID will be reused.";
    constexpr const char* kHistoryWarning = "Report created; its entry in the report history could not be updated.";
    enum class Interference {
        pendingFileStuck,
        historyUnwritable,
        historyLocked
    };
    struct Case {
        const char* name;
        Interference interference;
        const char* warning;
    };
    const Case cases[] = {
        {"the pending file cannot be removed", Interference::pendingFileStuck, kPendingWarning},
        {"a folder takes the preferences file's place", Interference::historyUnwritable, kHistoryWarning},
        {"another instance holds the history", Interference::historyLocked, kHistoryWarning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportServiceFixture f({.voucherCustomer = true});
        const PreparedReport report = f.prepare();
        const auto pending = f.pendingFile(report.certificateId);
        // heldTurn takes the lock task queued inside the consume handler; held keeps the acquired
        // lock alive until the test releases it.
        std::optional<QCoro::Task<std::shared_ptr<FileLock>>> heldTurn;
        std::shared_ptr<FileLock> held;
        // This handler runs while the report request is being served, before the service removes
        // the pending file.
        f.reportApi.answerWith("/en", [&](const localcloud::HttpRequestSeen&) {
            if (c.interference == Interference::pendingFileStuck) {
                // A folder that is not empty takes the pending file's name: removing it fails.
                std::filesystem::remove(pending);
                std::filesystem::create_directories(pending / "kept");
            }
            return localcloud::HttpReply::json(200,
                                               dumpCompact(Json{{"download_url", ReportServiceFixture::kDownloadUrl}}));
        });
        // The history changes between the stored entry and its completion, while the test is consumed.
        f.voucherApi.answerWith("/voucher/consume", [&](const localcloud::HttpRequestSeen&) {
            if (c.interference == Interference::historyUnwritable) {
                putFolderInPlaceOf(f.preferences().file());
            } else if (c.interference == Interference::historyLocked) {
                // In line before the completion's write; the stored entry's own write may still hold it.
                heldTurn.emplace(lockInTurn(f.preferences().lockFile(), f.clock));
            }
            return localcloud::HttpReply::json(200, R"({"remainingTests":2})");
        });
        // Settling into a Deferred lets the submission run while the test advances the clock,
        // which a blocking runSync would not allow.
        Deferred<ReportResult> submitted;
        (void)kelvara::detail::settleFrom(f.service->submit(report), submitted);
        if (c.interference == Interference::historyLocked) {
            // Once the test is consumed only history writes wait on the clock: let them give up.
            ASSERT_TRUE(waitUntil([&] { return f.account->voucherBalance() == 2; }));
            // By now the consume handler has run, because the balance already reads 2, so the
            // queued lock task exists.
            ASSERT_TRUE(heldTurn.has_value());
            // Waits up to 5 seconds of real time for the turn in line to come round and the lock
            // to be taken.
            held = runSync(std::move(*heldTurn), 5s);
            ASSERT_TRUE(waitUntil([&] {
                // Each poll advances the clock by the history wait limit, so the completion's
                // write, queued behind the held lock, gives up and the submission can settle.
                f.clock.advance(ReportHistory::kLockWaitLimit);
                return submitted.isSettled();
            }));
        }
        // In the other two cases nothing waits on the clock, so the submission settles by itself.
        ASSERT_TRUE(waitUntil([&] { return submitted.isSettled(); }));
        const ReportResult result = submitted.result();
        EXPECT_EQ(result.certificateId, report.certificateId);
        EXPECT_EQ(result.downloadUrl, ReportServiceFixture::kDownloadUrl);
        EXPECT_EQ(result.warnings, std::vector<std::string>{c.warning});
        // The voucher was consumed in every case, and the diagnostics record a complete report.
        EXPECT_EQ(f.account->voucherBalance(), 2);
        EXPECT_THAT(f.diagnostics->outcomes(), ElementsAre("prepared", "report_complete"));
        EXPECT_EQ(f.voucherApi.requestsTo("/voucher/consume").size(), 1u);
        // With the preferences file still a folder, no second submission could read the history,
        // so this case ends here.
        if (c.interference == Interference::historyUnwritable) {
            EXPECT_THAT(f.logger.recentContext(), HasSubstr("[W] Report history update failed"));
            continue;
        }
        // Releases the lock so the second submission's history read is not blocked.
        if (held) {
            held->release();
        }
        // The entry stored when the server confirmed answers a second submission: no request, no test.
        const ReportResult again = runSync(f.service->submit(report));
        EXPECT_EQ(again.downloadUrl, ReportServiceFixture::kDownloadUrl);
        EXPECT_EQ(f.reportApi.requestsTo("/en").size(), 1u);
        EXPECT_EQ(f.voucherApi.requestsTo("/voucher/consume").size(), 1u);
        const auto entry = historyEntry(f, report.certificateId);
        ASSERT_TRUE(entry);
        if (c.interference == Interference::historyLocked) {
            EXPECT_EQ((*entry)["voucher_consumption"], "pending"); // as stored before the test was consumed
        } else {
            // In the other cases the completion updated the entry, which now carries the warning.
            EXPECT_EQ((*entry)["voucher_consumption"], "confirmed");
            EXPECT_EQ((*entry)["warnings"], Json({c.warning}));
        }
    }
}

// A history write waits while another holder has the preferences lock, and succeeds on release or
// gives up after the wait limit.
TEST(ReportService, historyWritesWaitForAnotherInstanceHoldingTheLock) {
    for (const bool released : {true, false}) {
        SCOPED_TRACE(released);
        ReportServiceFixture f;
        const PreparedReport report = f.prepare();
        // Taken outside the service, as another instance would take it.
        auto held = FileLock::tryAcquire(f.preferences().lockFile());
        ASSERT_TRUE(held);
        auto submission = f.service->submit(report);
        ASSERT_TRUE(f.reportServer.waitForRequests(1));
        // The request has already been sent, yet for 200ms no history value appears, because the
        // write is waiting on the lock.
        EXPECT_FALSE(waitUntil([&] { return f.rawHistory().has_value(); }, 200ms));
        if (released) {
            held->release();
            EXPECT_EQ(runSync(std::move(submission)).downloadUrl, ReportServiceFixture::kDownloadUrl);
            EXPECT_TRUE(historyEntry(f, report.certificateId));
        } else {
            // Advancing past the wait limit makes the write give up; since the server already
            // answered, the failure reports an unknown outcome.
            f.clock.advance(ReportHistory::kLockWaitLimit);
            EXPECT_TRUE(submissionFailure(std::move(submission)).outcomeUnknown);
        }
    }
}

// Entries are ordered by test time, newest first, and a duplicate written by another instance is
// replaced rather than kept twice.
TEST(ReportService, theHistoryStaysNewestFirstAndKeepsOneEntryPerReport) {
    ReportServiceFixture f;
    const PreparedReport oldest = f.prepare();
    // Hour-long steps give the three reports distinct test times, so their order in the history is
    // defined.
    f.clock.advance(1h);
    const PreparedReport middle = f.prepare();
    f.clock.advance(1h);
    const PreparedReport newest = f.prepare();
    // An older entry from another instance must remain, at the end of the list.
    const Json otherInstance{{"certificate_id", "KLV-20200101-AAAAAA"},
                             {"download_url", "https://reports.example.test/r/other.pdf"},
                             {"test_time", "2020-01-01T00:00:00.000"}};
    f.setRawHistory(dumpCompact(Json::array({otherInstance})));
    // While the newest report's request runs, another instance records the same report.
    f.reportApi.answerWith("/en", [&](const localcloud::HttpRequestSeen& request) {
        // Only the newest report's request adds a twin entry, with the same id and a different
        // URL, while that request is in flight.
        if (ReportServiceFixture::innerPayload(request)["certificate_id"] == newest.certificateId) {
            Json entries = parseJson(*f.rawHistory());
            entries.push_back(Json{{"certificate_id", newest.certificateId},
                                   {"download_url", "https://reports.example.test/r/twin.pdf"},
                                   {"test_time", newest.testTimeText()}});
            f.setRawHistory(dumpCompact(entries));
        }
        return localcloud::HttpReply::json(200,
                                           dumpCompact(Json{{"download_url", ReportServiceFixture::kDownloadUrl}}));
    });

    runSync(f.service->submit(newest));
    // Oldest and middle run concurrently and in that order, yet the history still ends sorted by
    // test time.
    auto second = f.service->submit(oldest);
    auto third = f.service->submit(middle);
    runSync(std::move(second));
    runSync(std::move(third));

    std::vector<std::string> order;
    for (const Json& entry : f.service->loadHistory()) {
        order.push_back(entry["certificate_id"].get<std::string>());
    }
    EXPECT_THAT(order,
                ElementsAre(newest.certificateId, middle.certificateId, oldest.certificateId, "KLV-20200101-AAAAAA"));
    // The newest entry carries this service's URL, not the twin's, and the four-element order
    // above shows it appears once.
    EXPECT_EQ((*historyEntry(f, newest.certificateId))["download_url"], ReportServiceFixture::kDownloadUrl);
}

// Each market posts on its own route; only Germany puts report_language in the body, and every
// history entry records its language code.
TEST(ReportService, eachMarketPostsOnItsRouteAndRecordsItsReportLanguage) {
    struct Case {
        const char* locale;
        const char* route;
        const char* reportLanguage;
        std::optional<std::string> bodyLanguage;
    };
    // Sweden's empty route means the post goes to the base URL itself.
    const Case cases[] = {
        {"Denmark", "/dk", "dk", std::nullopt},
        {"Sweden", "", "sv", std::nullopt},
        {"Germany", "/v2/report", "de", "de"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        ReportServiceFixture f({.locale = c.locale});
        f.reportApi.answerJson(c.route, 200, dumpCompact(Json{{"download_url", ReportServiceFixture::kDownloadUrl}}));
        const PreparedReport report = f.prepare();
        runSync(f.service->submit(report));
        const auto requests = f.reportApi.requestsTo(c.route);
        ASSERT_EQ(requests.size(), 1u);
        const Json inner = ReportServiceFixture::innerPayload(requests[0]);
        const Json language = inner.value("report_language", Json());
        // A missing or null report_language counts as absent.
        EXPECT_EQ(language.is_null() ? std::nullopt : std::optional<std::string>(language), c.bodyLanguage);
        EXPECT_EQ(inner["supports_cell_voltage_warning"], true);
        EXPECT_EQ((*historyEntry(f, report.certificateId))["report_language"], c.reportLanguage);
    }
}

// The dealer PDF request maps "da" to "dk" and "nb" to "no" and passes "en" and "de" unchanged; an
// empty URL or a non-200 status is an error.
TEST(ReportService, theDealerPdfIsAskedForInTheLegacyLanguageCodes) {
    ReportServiceFixture f({.locale = "Denmark"});
    const std::pair<const char*, const char*> languages[] = {{"da", "dk"}, {"nb", "no"}, {"en", "en"}, {"de", "de"}};
    for (const auto& [asked, sent] : languages) {
        SCOPED_TRACE(asked);
        EXPECT_EQ(runSync(f.service->dealerInsightPdf("KLV-20260101-ABCDEF", asked)),
                  "https://reports.example.test/d/1.pdf");
        const localcloud::HttpRequestSeen& request = f.reportApi.requests().back();
        // The recorded path includes the stage prefix, while routes are answered by the path
        // without it.
        EXPECT_EQ(request.path, "/dev/v2/dealer-insight/pdf");
        EXPECT_EQ(request.header("content-type"), "application/json");
        // The body is compared as exact text: certificate_id, then report_language.
        EXPECT_EQ(request.body.toStdString(),
                  std::string(R"({"certificate_id":"KLV-20260101-ABCDEF","report_language":")") + sent + "\"}");
    }
    f.reportApi.answerJson("/v2/dealer-insight/pdf", 200, R"({"download_url":""})");
    EXPECT_EQ(runSyncError(f.service->dealerInsightPdf("KLV-20260101-ABCDEF", "da")),
              "Bad state: Dealer PDF response has no URL.");
    f.reportApi.answerJson("/v2/dealer-insight/pdf", 404, "{}");
    EXPECT_EQ(runSyncError(f.service->dealerInsightPdf("KLV-20260101-ABCDEF", "da")), "Bad state: Dealer PDF HTTP 404");
}

// Upload rules: a test managed by the queue gets no upload from the report service, a failed
// upload becomes a result warning, and a log path given to submit wins over the saved path.
TEST(ReportService, theReportLogIsUploadedOnlyWhenTheQueueDoesNotCarryIt) {
    ReportServiceFixture f;
    const auto trace = writeTrace(f);
    const std::string testId = ReportServiceFixture::reportData()["diagnostic_test_id"];

    // A managed test id with linking that fails: the result has no warning, only a log line.
    f.diagnostics->managed.insert(testId);
    f.diagnostics->failLinking = true;
    EXPECT_TRUE(runSync(f.service->submit(f.prepare(), trace)).warnings.empty());
    EXPECT_TRUE(f.storage->stored.empty());
    EXPECT_THAT(f.logger.recentContext(), HasSubstr("[W] Diagnostic report association retained for support"));

    f.diagnostics->managed.clear();
    // With the queue not carrying the test, a failing store turns into the upload warning.
    f.storage->mode = FakeDiagnosticStorage::Mode::fail;
    EXPECT_EQ(runSync(f.service->submit(f.prepare(), trace)).warnings, std::vector<std::string>{kLogUploadWarning});
    // The file given to the submission wins over the saved path, which no longer exists.
    const PreparedReport saved = f.prepare(ReportServiceFixture::reportData(), f.support.path() / "gone.log");
    // The saved path is missing but the trace given to submit exists, so the upload succeeds.
    f.storage->mode = FakeDiagnosticStorage::Mode::store;
    EXPECT_TRUE(runSync(f.service->submit(saved, trace)).warnings.empty());
    EXPECT_EQ(f.storage->stored.size(), 1u);
    // Given only the saved path, which does not exist, the log cannot be uploaded and the same
    // warning appears.
    EXPECT_EQ(runSync(f.service->submit(f.prepare(ReportServiceFixture::reportData(), f.support.path() / "gone.log")))
                  .warnings,
              std::vector<std::string>{kLogUploadWarning});
}

// loadPending returns only the signed-in account's pending files that can be read.
TEST(ReportService, pendingReportsAreTheAccountsReadableOnes) {
    ReportServiceFixture f;
    const PreparedReport mine = f.prepare();
    PreparedReport other = f.prepare();
    other.ownerEmail = "other@garage.test";
    // A pending file for a report owned by another account.
    writeFileAtomically(f.pendingFile(other.certificateId), dumpCompact(other.toJson()));
    // Unparsable JSON in a ".json" file is skipped.
    writeFileAtomically(f.support.path() / "pending_reports" / "KLV-20260101-BROKEN.json", "{");
    // Valid report JSON in a file without the ".json" name is skipped as well.
    writeFileAtomically(f.support.path() / "pending_reports" / "notes.txt", dumpCompact(mine.toJson()));

    const auto pending = f.service->loadPending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].certificateId, mine.certificateId);
    EXPECT_EQ(pending[0].payload, mine.payload);

    // Submitting another account's report is refused before any request.
    EXPECT_EQ(runSyncError(f.service->submit(other)), "Bad state: Sign in with the account that created this scan.");
    // A configuration without reportApiBaseUrl fails at submit with an error that names that key.
    const auto unconfigured = f.makeService(Json{{"cloudConfiguration", f.identity.cloudConfiguration()}});
    EXPECT_THAT(runSyncError(unconfigured->submit(mine)), HasSubstr("reportApiBaseUrl"));
    EXPECT_TRUE(f.reportApi.requests().empty());
}

// Wired to a real diagnostic queue, a submitted report writes its outcome file beside the test's
// record.
TEST(ReportServiceWithTheQueue, aSubmittedReportLeavesItsOutcomeBesideTheTestsRecord) {
    DiagnosticQueueFixture f;
    localcloud::LocalHttpsServer reportServer{loopbackServerCertificate()};
    FakeRoutes reportApi;
    reportServer.setHandler(reportApi.handler());
    reportApi.answerJson("/en", 200, dumpCompact(Json{{"download_url", ReportServiceFixture::kDownloadUrl}}));
    const std::string testId = f.recordTest();
    const auto queue = f.makeQueue();
    // The client trusts the local server's certificate and shares the queue fixture's clock and
    // storage.
    const auto service = ReportService::create(
        *f.account, reportDiagnosticsOf(queue),
        DeploymentSettings::fromJson(Json{{"reportApiBaseUrl", reportServer.origin() + FakeRoutes::kStage}}),
        ReportServiceOptions{
            .httpFactory = makeHttpClientFactory(
                {.clock = &f.clock, .extraCaCertificatesPem = {reportServer.certificatePem()}}),
            .clock = &f.clock,
            .storage = f.storage,
            .preferences = ReportServiceFixture::preferencesIn(f.support.path()),
        });

    Json data = ReportServiceFixture::reportData();
    data["diagnostic_test_id"] = testId;
    const PreparedReport report = runSync(service->prepare(data, f.scans(testId + ".log")));
    // Preparing writes the certificate id into the test's manifest in the queue.
    EXPECT_EQ(f.manifest(testId)["certificate_id"], report.certificateId);
    const ReportResult result = runSync(service->submit(report));

    EXPECT_EQ(result.downloadUrl, ReportServiceFixture::kDownloadUrl);
    ASSERT_EQ(service->loadHistory().size(), 1u);
    EXPECT_EQ(service->loadHistory()[0]["certificate_id"], report.certificateId);
    EXPECT_FALSE(std::filesystem::exists(f.support.path() / "pending_reports" / (report.certificateId + ".json")));
    // The outcome file beside the record holds the certificate id and "report_complete".
    const Json outcome = parseJson(readFile(f.scans(testId + ".report.json")));
    EXPECT_EQ(outcome["certificate_id"], report.certificateId);
    EXPECT_EQ(outcome["outcome"], "report_complete");
    // The queue carries the record's log, so the report service uploads none of its own.
    for (const auto& stored : f.storage->stored) {
        // Every stored upload is named after the queue's record, none after the report.
        EXPECT_THAT(stored.path, HasSubstr("_desktop_doip_" + testId));
    }
    // The queue is disposed before the service is released; the wait below lets pending work drop
    // its references to the service.
    queue->dispose();
    (void)waitUntil([&] { return service.use_count() == 1; });
}

// Listing pending reports deletes leftovers of interrupted writes whose process has ended and
// keeps those of a live process.
TEST(ReportService, listingPendingReportsRemovesWhatKilledSavesLeft) {
    ReportServiceFixture f;
    const PreparedReport report = f.prepare();
    const auto file = f.pendingFile(report.certificateId);
    // A leftover whose writer process has ended, which the listing removes.
    const auto ended = plantInterruptedWrite(file, "{\"half", endedProcessId());
    // A leftover owned by this running process, which must stay.
    const auto live = plantInterruptedWrite(file, "{\"being written", ::getpid());
    // The complete pending file is still listed, exactly once.
    EXPECT_EQ(f.service->loadPending().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(ended));
    EXPECT_TRUE(std::filesystem::exists(live));
}

// A save that cannot fit fails with a FileSystemException and leaves neither a partial file nor
// any change to the pending files.
TEST(ReportServiceFullDisk, preparingAReportThatDoesNotFitFailsAndLeavesNoPendingFile) {
    SmallFilesystem disk;
    // SmallFilesystem needs platform support; without it the case is skipped with the reason
    // given.
    if (!disk.available()) {
        GTEST_SKIP() << disk.unavailableReason();
    }
    ReportServiceFixture f;
    // Pending files from here on go to the small disk, so the kept report is written there before
    // it fills.
    overrideApplicationSupportFolder(disk.path());
    const PreparedReport kept = f.prepare();
    disk.fill();

    Json data = ReportServiceFixture::reportData();
    // 6000 extra characters make the new pending file too large for the space left.
    data["notes"] = std::string(6000, 'n');
    EXPECT_THAT(runSyncError(f.service->prepare(data, std::nullopt)), HasSubstr("FileSystemException"));
    // Only the earlier file remains: no partial file for the failed save.
    EXPECT_EQ(test::entryNames(disk / "pending_reports"), std::vector<std::string>{kept.certificateId + ".json"});
    ASSERT_EQ(f.service->loadPending().size(), 1u);
    EXPECT_EQ(f.service->loadPending()[0].certificateId, kept.certificateId);
}

// QSettings alone would rename a truncated settings file over the good one here and report success.
TEST(ReportHistoryFullDisk, aChangeThatCannotBeStoredFailsAndTheHistoryStaysAsItWas) {
    // Skipped, like the pending-report case, where a small filesystem cannot be made.
    SmallFilesystem disk;
    if (!disk.available()) {
        GTEST_SKIP() << disk.unavailableReason();
    }
    LoggerService logger;
    // The history drives the preferences file on the small disk directly, with no service
    // involved.
    ReportHistory history(PreferenceStore(disk / "preferences.ini"), logger);
    const std::string key = ReportHistory::keyFor("tech@workshop.test");
    const Json first{{"certificate_id", "KLV-20260105-AAAAAA"},
                     {"download_url", "https://reports.example.test/r/1.pdf"},
                     {"test_time", "2026-01-05T09:00:00.000"}};
    // Stored before the disk fills, so one good entry exists.
    runSync(history.store(key, first));
    disk.fill();

    Json second = first;
    second["certificate_id"] = "KLV-20260106-BBBBBB";
    // Large enough that the rewritten value cannot fit once the disk is full.
    second["car_name"] = std::string(6000, 'c');
    EXPECT_THAT(runSyncError(history.store(key, second)), HasSubstr("FileSystemException"));
    const Json longWarning{{"warnings", Json::array({std::string(6000, 'w')})}};
    // A patch of the existing entry fails the same way.
    EXPECT_THAT(runSyncError(history.patch(key, "KLV-20260105-AAAAAA", longWarning)), HasSubstr("FileSystemException"));
    // Both failed changes left the stored list exactly as it was.
    EXPECT_THAT(history.load(key), ElementsAre(first));

    // Once space is freed the same store succeeds and the history holds both entries.
    disk.release();
    runSync(history.store(key, second));
    EXPECT_EQ(history.load(key).size(), 2u);
}

// A history value cut short, as a full disk once left it, blocked every later change for ever. A
// change now keeps the whole file in a copy beside it, logs where, and starts a new list.
TEST(ReportHistory, anUnreadableValueIsKeptInACopyAndANewHistoryStarts) {
    // A damaged history value is copied with the whole file beside it, logged with the copy's
    // name, and replaced by a new list on the next store.
    const Json entry{{"certificate_id", "KLV-20260106-BBBBBB"}, {"test_time", "2026-01-06T09:00:00.000"}};
    // JSON that ends partway through a time text.
    const std::string cutByAFullDisk = R"([{"certificate_id":"KLV-20260105-AAAAAA","test_time":"2026-01-05T0)";
    struct Case {
        const char* name;
        std::string raw; ///< the value's line as it stands in the file
    };
    // The cases cover cut JSON, a quote left open, a JSON object instead of a list, and a
    // comma-separated value that the case treats as not a text.
    const Case cases[] = {
        {"JSON cut short", settings_ini::encodeText(cutByAFullDisk)},
        {"a quote cut short", "\"" + cutByAFullDisk.substr(0, 20)},
        {"not a list of objects", settings_ini::encodeText(R"({"certificate_id":"KLV-20260105-AAAAAA"})")},
        {"not even a text", "a, b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir / "preferences.ini";
        const std::string key = ReportHistory::keyFor("tech@workshop.test");
        // Another key in the same file must survive the repair unchanged.
        const std::string damaged = "[General]\nlast_vehicle_adapter=\"{1234}\"\n" + key + "=" + c.raw;
        writeFileAtomically(file, damaged);
        LoggerService logger;
        ManualClock clock;
        ReportHistory history(PreferenceStore(file), logger, clock);
        // Loading reports the damage as a FormatError instead of returning an empty history.
        EXPECT_THROW(history.load(key), FormatError);

        // Storing succeeds despite the damage and starts the list over with just this entry.
        runSync(history.store(key, entry));
        EXPECT_THAT(history.load(key), ElementsAre(entry));
        EXPECT_EQ(PreferenceStore(file).text("last_vehicle_adapter"), "{1234}");
        std::vector<std::string> copies;
        for (const auto& name : test::entryNames(dir.path())) {
            // A copy is recognised by the file name followed by kDamagedCopyInfix.
            if (name.starts_with(std::string("preferences.ini") + ReportHistory::kDamagedCopyInfix)) {
                copies.push_back(name);
            }
        }
        ASSERT_EQ(copies.size(), 1u);
        // The copy keeps the whole damaged file, not only the history value.
        EXPECT_EQ(readFile(dir / copies[0]), damaged);
        EXPECT_THAT(logger.recentContext(), HasSubstr("[W] Report history unreadable"));
        // The log line names the copy, so it can be found later.
        EXPECT_THAT(logger.recentContext(), HasSubstr(copies[0]));
    }
}

// The request of a report reads the history first, so a report already there is not created twice.
// An unreadable history (damaged JSON, or a value that is not even a text: a list, a typed value,
// as a hand edit or another tool leaves it) stops the request only when it may hold this report;
// otherwise the report is requested, and storing it keeps the value in a copy and starts a new
// history.
TEST(ReportService, anUnreadableHistoryStopsOnlyTheRequestOfAReportItMayHold) {
    // Each raw value is built from a certificate id, so the same damage can either name the report
    // or not.
    struct Case {
        const char* name;
        std::function<std::string(const std::string& certificateId)> raw; ///< the value's line in the file
    };
    const Case cases[] = {
        {"JSON cut short",
         [](const std::string& id) {
             return settings_ini::encodeText(R"([{"certificate_id":")" + id + R"(","test_time":"2026-01-05T0)");
         }},
        {"a list", [](const std::string& id) { return R"([{"certificate_id":")" + id + R"("}, {"test_time":""}])"; }},
        {"a byte array", [](const std::string& id) { return "@ByteArray(" + id + ")"; }},
        {"a variant", [](const std::string& id) { return "@Variant(\\0\\0\\0\\n" + id + ")"; }},
        {"an invalid value", [](const std::string&) { return std::string("@Invalid()"); }},
        {"a rectangle", [](const std::string&) { return std::string("@Rect(1 2 3 4)"); }},
    };
    for (const auto& c : cases) {
        // Every case runs twice: once naming the report being submitted and once naming another
        // id.
        for (const bool namesTheReport : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (namesTheReport ? ", naming the report" : ""));
            ReportServiceFixture f;
            const PreparedReport report = f.prepare();
            // The unrelated id used when the value should not name this report.
            const std::string named = namesTheReport ? report.certificateId : "KLV-20250101-CCCCCC";
            const std::string raw = c.raw(named);
            // Values that cannot contain an id skip the naming pass.
            if (namesTheReport && raw.find(named) == std::string::npos) {
                continue; // a value that cannot name a report
            }
            // The file holds only the damaged history key.
            writeFileAtomically(f.preferences().file(), "[General]\n" + f.historyKey() + "=" + raw + "\n");
            if (namesTheReport) {
                // A damaged value that may hold this report stops the submission before any
                // request.
                EXPECT_THAT(runSyncError(f.service->submit(report)), HasSubstr("verify that report before retrying"));
                EXPECT_TRUE(f.reportApi.requestsTo("/en").empty());
                continue;
            }
            // Otherwise the report is requested and stored, and the damaged value is kept in a
            // copy.
            EXPECT_EQ(runSync(f.service->submit(report)).downloadUrl, ReportServiceFixture::kDownloadUrl);
            EXPECT_EQ(f.reportApi.requestsTo("/en").size(), 1u);
            EXPECT_TRUE(historyEntry(f, report.certificateId));
            EXPECT_THAT(f.logger.recentContext(), HasSubstr("[W] Report history unreadable"));
            bool copied = false;
            for (const auto& name : test::entryNames(f.preferences().file().parent_path())) {
                // A copy counts only if its name has the infix and its text contains the raw
                // value.
                copied = copied ||
                         (name.find(ReportHistory::kDamagedCopyInfix) != std::string::npos &&
                          readFile(f.preferences().file().parent_path() / name).find(raw) != std::string::npos);
            }
            EXPECT_TRUE(copied) << "the unreadable value is kept in a copy";
        }
    }
}
