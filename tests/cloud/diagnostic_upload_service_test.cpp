#include "cloud/diagnostic_queue_fixture.h"
#include "cloud/diagnostic_manifest_values.h"
#include "core/file_lock.h"
#include "core/utc_time.h"
#include "journal/diagnostic_journal.h"
#include "kit/interrupted_write.h"
#include "kit/run_sync.h"
#include "kit/thrown_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <limits>

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

constexpr const char* kCreatedAt = "2026-01-05T09:14:03.120Z";

std::string iso(UtcTime time) {
    return formatIso8601(time);
}

bool logHas(const LoggerService& logger, const std::string& text) {
    return logger.recentContext().find(text) != std::string::npos;
}

class UploadQueue : public ::testing::Test {
protected:
    DiagnosticQueueFixture f;
};

} // namespace

TEST_F(UploadQueue, uploadsAJournalRecordAsOneObjectAndMarksItUploaded) {
    const auto id = f.recordTest();
    f.editManifest(id, [](Json& m) { m["created_at"] = kCreatedAt; });
    auto queue = f.makeQueue();
    runSync(queue->flush());

    ASSERT_EQ(f.storage->stored.size(), 1u);
    EXPECT_EQ(f.storage->stored[0].path, std::string("protected/") + FakeDiagnosticStorage::kIdentityId +
                                             "/North_Garage_Oslo/logs/Volvo_EX30_YV1XZK9V0RA000001_20260105091403"
                                             "_desktop_doip_" +
                                             id + ".log");
    const std::string log = f.storage->stored[0].bytes.toStdString();
    EXPECT_THAT(log, StartsWith("Kelvara complete diagnostic log \u2014 desktop / DoIP\nSupport reference: " + id));
    EXPECT_THAT(log, Not(HasSubstr("hunter2")));

    const Json m = f.manifest(id);
    EXPECT_EQ(m["state"], "uploaded");
    EXPECT_EQ(m["uploaded_format"], "single_log_v1");
    EXPECT_EQ(m["uploaded_at"], iso(f.clock.utcNow()));
    EXPECT_TRUE(m["last_error"].is_null());
    EXPECT_EQ(m["attempts"], 0);
    for (const auto& name : m["files"]) {
        EXPECT_EQ(m["uploaded_hashes"][name.get<std::string>()].get<std::string>().size(), 64u);
    }
    EXPECT_FALSE(std::filesystem::exists(f.support.path() / "diagnostic_upload_staging" / id));
    EXPECT_EQ(queue->pendingUploadCount(), 0);
    EXPECT_EQ(queue->latestTestId(), id);
    EXPECT_TRUE(logHas(f.logger, "Diagnostic log uploaded"));
}

TEST_F(UploadQueue, failuresBackOffFromOneMinuteToOneHour) {
    const auto id = f.recordTest();
    f.storage->mode = FakeDiagnosticStorage::Mode::fail;
    auto queue = f.makeQueue();
    const std::chrono::seconds delays[] = {60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s};
    int attempt = 0;
    for (const auto delay : delays) {
        SCOPED_TRACE(++attempt);
        runSync(queue->flush());
        const Json m = f.manifest(id);
        EXPECT_EQ(m["state"], "pending");
        EXPECT_EQ(m["attempts"], attempt);
        EXPECT_EQ(m["next_attempt_at"], iso(f.clock.utcNow() + delay));
        EXPECT_EQ(m["last_error"], "SocketException: Connection refused by storage.test.");
        // At exactly "next_attempt_at" the record is due again.
        f.clock.advance(delay);
    }
    EXPECT_EQ(f.storage->calls, 8);
    EXPECT_EQ(queue->lastError(), "SocketException: Connection refused by storage.test.");
    EXPECT_TRUE(logHas(f.logger, "Diagnostic log queued for retry"));

    f.storage->mode = FakeDiagnosticStorage::Mode::store;
    runSync(queue->flush());
    EXPECT_EQ(f.manifest(id)["state"], "uploaded");
    EXPECT_EQ(f.manifest(id)["attempts"], 8); // a success keeps the count
    EXPECT_FALSE(queue->lastError());
}

TEST_F(UploadQueue, nextAttemptHoldsARecordBackToTheMicrosecondUnlessForced) {
    struct Case {
        const char* name;
        std::function<Json(UtcTime now)> nextAttempt;
        bool force;
        bool uploads;
    };
    const Case cases[] = {
        {"equal to now", [](UtcTime now) { return Json(iso(now)); }, false, true},
        {"one microsecond later", [](UtcTime now) { return Json(iso(now + 1us)); }, false, false},
        {"one microsecond later, forced", [](UtcTime now) { return Json(iso(now + 1us)); }, true, true},
        {"unparseable", [](UtcTime) { return Json("soon"); }, false, true},
        {"not a text", [](UtcTime) { return Json(17); }, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = f.recordTest();
        f.editManifest(id, [&](Json& m) { m["next_attempt_at"] = c.nextAttempt(f.clock.utcNow()); });
        const int before = f.storage->calls;
        runSync(f.makeQueue()->flush(c.force));
        EXPECT_EQ(f.storage->calls - before, c.uploads ? 1 : 0);
        EXPECT_EQ(f.manifest(id)["state"], c.uploads ? "uploaded" : "pending");
        f.editManifest(id, [](Json& m) { m["state"] = "uploaded"; }); // out of the next case's way
    }
}

TEST_F(UploadQueue, aMarkerAppendedDuringTheTransferLeavesTheRecordPending) {
    const auto id = f.recordTest();
    f.storage->duringUpload = [&]() -> QCoro::Task<> {
        std::ofstream(f.scans(id + ".log"), std::ios::app) << "Support requested by the user\n";
        co_return;
    };
    auto queue = f.makeQueue();
    runSync(queue->flush());
    Json m = f.manifest(id);
    EXPECT_EQ(m["state"], "pending");
    EXPECT_EQ(m["attempts"], 0);
    EXPECT_FALSE(m.contains("next_attempt_at"));
    EXPECT_FALSE(m.contains("uploaded_at"));
    EXPECT_TRUE(logHas(f.logger, R"("complete":false)"));

    f.storage->duringUpload = nullptr;
    runSync(queue->flush());
    EXPECT_EQ(f.storage->calls, 2);
    EXPECT_EQ(f.manifest(id)["state"], "uploaded");
    EXPECT_THAT(f.storage->stored.back().bytes.toStdString(), HasSubstr("Support requested by the user"));
}

TEST_F(UploadQueue, contentAlreadyUploadedIsMarkedWithoutATransfer) {
    const auto id = f.recordTest();
    auto queue = f.makeQueue();
    runSync(queue->flush());
    f.editManifest(id, [](Json& m) { m["state"] = "pending"; });
    runSync(queue->flush());
    EXPECT_EQ(f.storage->calls, 1);
    EXPECT_EQ(f.manifest(id)["state"], "uploaded");

    // The same hashes in another format are not trusted.
    f.editManifest(id, [](Json& m) {
        m["state"] = "pending";
        m["uploaded_format"] = "per_file";
    });
    runSync(queue->flush());
    EXPECT_EQ(f.storage->calls, 2);
}

TEST_F(UploadQueue, anAccountChangeDuringTheUploadMarksNothing) {
    struct Case {
        const char* name;
        std::function<QCoro::Task<>(AuthSessionService&)> change;
    };
    const Case cases[] = {
        {"sign-out", [](AuthSessionService& account) { return account.signOut(); }},
        {"another account",
         [](AuthSessionService& account) {
             return account.signIn(DiagnosticQueueFixture::kOtherEmail, DiagnosticQueueFixture::kPassword);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.signIn(DiagnosticQueueFixture::kEmail);
        const auto id = f.recordTest();
        const Json before = f.manifest(id);
        f.storage->duringUpload = [&] { return c.change(*f.account); };
        auto queue = f.makeQueue();
        runSync(queue->flush());
        EXPECT_TRUE(f.storage->stored.empty());
        EXPECT_EQ(f.manifest(id), before);
        EXPECT_FALSE(queue->lastError());
    }
}

TEST_F(UploadQueue, aHungTransferIsCancelledAfterTwentySeconds) {
    struct Case {
        const char* name;
        FakeDiagnosticStorage::Mode mode;
        std::chrono::seconds afterCancel;
    };
    const Case cases[] = {
        {"ends when cancelled", FakeDiagnosticStorage::Mode::hang, 0s},
        {"ignores the cancel", FakeDiagnosticStorage::Mode::hangIgnoringCancel, 2s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = f.recordTest();
        f.storage->mode = c.mode;
        f.storage->cancelled = false;
        f.storage->calls = 0;
        auto queue = f.makeQueue();
        auto pass = queue->flush();
        for (int turn = 0; turn < 200 && f.storage->calls == 0; ++turn) {
            spinEventLoop(5ms);
        }
        ASSERT_EQ(f.storage->calls, 1);
        f.clock.advance(19'999'999us);
        EXPECT_FALSE(f.storage->cancelled);
        f.clock.advance(1us);
        EXPECT_TRUE(f.storage->cancelled);
        f.clock.advance(c.afterCancel);
        runSync(std::move(pass));
        const Json m = f.manifest(id);
        EXPECT_EQ(m["attempts"], 1);
        EXPECT_THAT(m["last_error"].get<std::string>(),
                    StartsWith("TimeoutException after 0:00:20.000000: Diagnostic upload"));
    }
}

TEST_F(UploadQueue, recordsBeingRecordedAreNeverStaged) {
    const auto journal = runSync(f.logger.startTest(Json{{"brand", "Volvo"}}));
    const std::string id = journal->testId();
    auto queue = f.makeQueue();
    runSync(queue->flush(true));
    EXPECT_EQ(f.storage->calls, 0);

    // Pending on disk but still recorded by this process.
    f.editManifest(id, [](Json& m) { m["state"] = "pending"; });
    runSync(queue->flush(true));
    EXPECT_EQ(f.storage->calls, 0);
    EXPECT_FALSE(f.manifest(id).contains("uploaded_hashes"));
    EXPECT_FALSE(f.manifest(id).contains("attempts") && f.manifest(id)["attempts"] != 0);

    runSync(journal->finish());
    f.logger.finishTest(journal);
    runSync(queue->flush());
    EXPECT_EQ(f.manifest(id)["state"], "uploaded");
}

TEST_F(UploadQueue, aPassEndsQuietlyWhenAnotherProcessHoldsTheLockOrAVehicleIsBusy) {
    const auto id = f.recordTest();
    auto queue = f.makeQueue();
    int notified = 0; // outlives the block: later passes notify too
    {
        std::filesystem::create_directories(f.queueFolder());
        auto held = FileLock::tryAcquire(f.queueFolder() / "upload.lock");
        ASSERT_TRUE(held);
        QObject::connect(queue.get(), &DiagnosticUploadService::changed, [&] { ++notified; });
        runSync(queue->flush());
        EXPECT_EQ(f.storage->calls, 0);
        EXPECT_EQ(queue->pendingUploadCount(), 1);
        EXPECT_EQ(notified, 1);
    }
    f.busy = true;
    runSync(queue->flush());
    EXPECT_EQ(f.storage->calls, 0);
    f.busy = false;
    runSync(queue->flush());
    EXPECT_EQ(f.manifest(id)["state"], "uploaded");
}

TEST_F(UploadQueue, onlyTheSignedInAccountsRecordsAreTouched) {
    const auto mine = f.recordTest();
    f.signIn(DiagnosticQueueFixture::kOtherEmail);
    const auto theirs = f.recordTest();
    f.signIn(DiagnosticQueueFixture::kEmail);
    auto queue = f.makeQueue();
    runSync(queue->flush());
    EXPECT_EQ(f.storage->calls, 1);
    EXPECT_EQ(f.manifest(mine)["state"], "uploaded");
    EXPECT_EQ(f.manifest(theirs)["state"], "pending");
    EXPECT_EQ(queue->pendingUploadCount(), 0);
}

TEST_F(UploadQueue, anUnreadableManifestIsLoggedAndLeftInPlace) {
    const std::string id = "KLV-TEST-1767225600000-0123456789abcdef01234567";
    std::filesystem::create_directories(f.queueFolder());
    std::ofstream(f.queueFolder() / (id + ".json")) << "{not json";
    auto queue = f.makeQueue();
    runSync(queue->flush());
    EXPECT_TRUE(logHas(f.logger, "Diagnostic manifest retained for support"));
    EXPECT_TRUE(std::filesystem::exists(f.queueFolder() / (id + ".json")));
}

TEST_F(UploadQueue, anArtifactThatCannotBeStagedIsAFailureWithBackOff) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& events)> spoil;
        const char* error;
    };
    const Case cases[] = {
        {"missing", [](const auto& events) { std::filesystem::remove(events); },
         "FileSystemException: Diagnostic artifact is missing or is not a regular file., path = ''"},
        {"a link",
         [](const auto& events) {
             std::filesystem::remove(events);
             std::filesystem::create_symlink("/etc/hostname", events);
         },
         "FileSystemException: Diagnostic artifact is missing or is not a regular file., path = ''"},
        {"not UTF-8", [](const auto& events) { std::ofstream(events, std::ios::app) << "{\"a\":\"\xff\"}\n"; },
         "FormatException: The diagnostic events file is not valid UTF-8."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = f.recordTest();
        c.spoil(f.scans(id + ".events.jsonl"));
        const int before = f.storage->calls;
        runSync(f.makeQueue()->flush());
        const Json m = f.manifest(id);
        EXPECT_EQ(m["attempts"], 1);
        EXPECT_EQ(m["last_error"], c.error);
        EXPECT_EQ(f.storage->calls, before);
        EXPECT_FALSE(std::filesystem::exists(f.support.path() / "diagnostic_upload_staging" / id));
    }
}

TEST_F(UploadQueue, theRecountCountsEveryUnuploadedRecordAndIgnoresSupportForTheLatestId) {
    const auto uploaded = f.recordTest();
    runSync(f.makeQueue()->flush());
    const auto pending = f.recordTest();
    const auto recording = runSync(f.logger.startTest(Json{{"brand", "Volvo"}}));
    const auto support = runSync(f.logger.startTest(Json::object(), "support"));
    runSync(support->finish());
    f.editManifest(uploaded, [](Json& m) { m["created_at"] = "2026-01-01T10:00:00.000Z"; });
    f.editManifest(pending, [](Json& m) { m["created_at"] = "2026-01-01T11:00:00.000Z"; });
    f.editManifest(recording->testId(), [](Json& m) { m["created_at"] = "2026-01-01T12:00:00.000Z"; });
    f.editManifest(support->testId(), [](Json& m) { m["created_at"] = "2026-01-01T13:00:00.000Z"; });

    f.busy = true; // the recount runs, the pass does not
    auto queue = f.makeQueue();
    runSync(queue->start());
    EXPECT_EQ(queue->pendingUploadCount(), 3);
    std::uintmax_t bytes = 0;
    for (const auto& id : {pending, recording->testId(), support->testId()}) {
        const Json manifest = f.manifest(id);
        for (const auto& name : manifest["files"]) {
            bytes += std::filesystem::file_size(f.scans(name.get<std::string>()));
        }
    }
    EXPECT_EQ(queue->pendingBytes(), bytes);
    EXPECT_EQ(queue->latestTestId(), recording->testId());
    queue->dispose();
    runSync(recording->finish());
    f.logger.finishTest(recording);
}

TEST(UploadProtectedDiagnostic, refusesBeforeAnythingStartsWhenTheOwnerChanged) {
    FakeDiagnosticStorage storage;
    EXPECT_EQ(runSyncError(uploadProtectedDiagnostic(storage, "/nonexistent", "key.log", [] { return false; })),
              "Bad state: Diagnostic account changed.");
    EXPECT_EQ(storage.calls, 0);
}

TEST_F(UploadQueue, aCallerDuringAPassGetsThatPassEvenWhenItForces) {
    f.recordTest();
    f.storage->mode = FakeDiagnosticStorage::Mode::hang;
    auto queue = f.makeQueue();
    auto first = queue->flush();
    for (int turn = 0; turn < 200 && f.storage->calls == 0; ++turn) {
        spinEventLoop(5ms);
    }
    auto second = queue->flush(true);
    f.clock.advance(20s);
    runSync(std::move(first));
    runSync(std::move(second));
    EXPECT_EQ(f.storage->calls, 1);
}

TEST_F(UploadQueue, aPassThatFailsInTheBackgroundIsLoggedAndStillRecounts) {
    const auto id = f.recordTest();
    f.editManifest(id, [&](Json& m) {
        m["state"] = "uploaded";
        m["uploaded_at"] = iso(f.clock.utcNow() - std::chrono::days(31));
        m["files"] = Json::array({"../outside.log"});
    });
    const auto waiting = f.recordTest();
    auto queue = f.makeQueue();
    queue->retryInBackground();
    for (int turn = 0; turn < 400 && !logHas(f.logger, "Diagnostic queue unavailable"); ++turn) {
        spinEventLoop(5ms);
    }
    EXPECT_TRUE(logHas(f.logger, "Diagnostic queue unavailable"));
    EXPECT_EQ(f.manifest(waiting)["state"], "uploaded");
    EXPECT_EQ(queue->pendingUploadCount(), 0);
    // The lock was released: the next pass runs.
    EXPECT_TRUE(FileLock::tryAcquire(f.queueFolder() / "upload.lock"));
}

// Manifest rewrites of a killed process leave temporaries in the queue folder; starting the queue
// removes them, but not one a live writer is still using.
TEST_F(UploadQueue, startingRemovesWhatKilledManifestRewritesLeft) {
    const auto id = f.recordTest();
    const auto manifestFile = f.queueFolder() / (id + ".json");
    const auto ended = plantInterruptedWrite(manifestFile, "{\"half", endedProcessId());
    const auto live = plantInterruptedWrite(manifestFile, "{\"being written", ::getpid());
    f.busy = true;
    auto queue = f.makeQueue();
    runSync(queue->start());
    EXPECT_FALSE(std::filesystem::exists(ended));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_EQ(f.manifest(id)["test_id"], id);
    queue->dispose();
}

TEST(ManifestCounter, readsAnyNumberWithinTheRangeAndRestartsWhenFull) {
    constexpr auto kLargest = std::numeric_limits<std::int64_t>::max();
    constexpr auto kSmallest = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* name;
        Json value;
        std::int64_t read;
        std::int64_t advanced;
        bool hadRoom;
    };
    const Case cases[] = {
        {"a whole number", 7, 7, 8, true},
        {"a fraction", 3.9, 3, 4, true},
        {"absent", Json(Json::value_t::discarded), 0, 1, true},
        {"a text", "7", 0, 1, true},
        {"the largest", kLargest, kLargest, 1, false},
        {"beyond the range", 1e300, kLargest, 1, false},
        {"beyond the unsigned range", std::numeric_limits<std::uint64_t>::max(), kLargest, 1, false},
        {"far below the range", -1e300, kSmallest, kSmallest + 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json manifest = Json::object();
        if (!c.value.is_discarded()) {
            manifest["attempts"] = c.value;
        }
        EXPECT_EQ(kelvara::detail::manifestCounter(manifest, "attempts"), c.read);
        EXPECT_EQ(kelvara::detail::advanceManifestCounter(manifest, "attempts"), c.hadRoom);
        EXPECT_EQ(manifest["attempts"], c.advanced);
    }
}

TEST_F(UploadQueue, aCounterWithoutRoomForOneMoreRestartsWithAWarning) {
    struct Case {
        const char* name;
        const char* counter;
        Json stored;
        bool reportLink; ///< raised by linking a report, else by a failed upload
    };
    const Case cases[] = {
        {"attempts beyond the range", "attempts", 1e300, false},
        {"attempts at the largest", "attempts", std::numeric_limits<std::int64_t>::max(), false},
        {"revision at the largest", "content_revision", std::numeric_limits<std::int64_t>::max(), true},
        {"revision beyond the range", "content_revision", 1e300, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiagnosticQueueFixture fixture;
        const auto id = fixture.recordTest();
        fixture.editManifest(id, [&](Json& m) { m[c.counter] = c.stored; });
        fixture.storage->mode = FakeDiagnosticStorage::Mode::fail;
        fixture.busy = c.reportLink; // a link starts no pass of its own while a vehicle is busy
        auto queue = fixture.makeQueue();
        if (c.reportLink) {
            runSync(queue->recordReport(id, "CERT-9", "prepared"));
        } else {
            runSync(queue->flush());
            EXPECT_EQ(fixture.manifest(id)["next_attempt_at"], iso(fixture.clock.utcNow() + 60s));
        }
        EXPECT_EQ(fixture.manifest(id)[c.counter], 1);
        EXPECT_TRUE(logHas(fixture.logger, R"([W] Diagnostic manifest counter restarted {"test_id":")" + id +
                                               R"(","counter":")" + c.counter + "\"}"));
    }
}
