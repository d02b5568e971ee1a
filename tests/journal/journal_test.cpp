/*
 * Tests `DiagnosticJournal` creation, finishing and resuming, and the per-path manifest chain that
 * orders manifest rewrites. They also test how `LoggerService` mirrors log lines into a test's
 * trace and carries recent context into it. `JournalFixture` creates and resumes journals under a
 * fresh temporary root with a fixed identity, owner and profile. An `fsync` defined in this
 * program records which paths were synced, so one test can check the order in which files and
 * folders were made durable. Other tests re-run the binary as child processes to change one
 * manifest from two processes, fill a small filesystem, or plant half-finished rewrites left by
 * ended processes.
 */
#include "core/async.h"
#include "core/atomic_file.h"
#include "core/file_lock.h"
#include "core/paths.h"
#include "journal/diagnostic_journal.h"
#include "journal/diagnostic_manifest.h"
#include "journal/diagnostic_redaction.h"
#include "journal/logger_service.h"
#include "kit/file_lines.h"
#include "kit/interrupted_write.h"
#include "kit/run_sync.h"
#include "kit/small_filesystem.h"
#include "kit/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

using namespace kelvara;
using namespace std::chrono_literals;
using kelvara::test::fileLines;
using kelvara::test::runSync;
using kelvara::test::runSyncError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

Json readJson(const std::filesystem::path& file) {
    return Json::parse(readFile(file));
}

// Keys in the object's own iteration order; the ordering assertions compare against this order.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> result;
    for (const auto& [key, value] : object.items()) {
        result.push_back(key);
    }
    return result;
}

// The optional returned by `tryAcquire` is dropped at once, so this check does not keep the lock.
bool lockIsFree(const std::filesystem::path& lockFile) {
    return FileLock::tryAcquire(lockFile).has_value();
}

// The profile carries an `apiKey` so that tests can see it redacted in the capture.
DiagnosticProfile volvoProfile() {
    return DiagnosticProfile(Json{{"id", "volvo-ex30"},
                                  {"brand", "Volvo"},
                                  {"models", {"EX30"}},
                                  {"requests", Json::array({Json{{"did", "F190"}, {"label", "VIN"}}})},
                                  {"apiKey", "k-123"}});
}

const DiagnosticOwner kOwner{"tech@workshop.example", "Workshop One", "Germany"};

/// What this test program asks the disk to keep, in order, while recording: every fsync of the
/// libraries linked in here comes through the definition below.
struct SyncRecorder {
    // Atomic because `fsync` can be called from any thread; `mutex` guards `paths`.
    std::atomic<bool> recording{false};
    std::mutex mutex;
    std::vector<std::filesystem::path> paths;
};

SyncRecorder& syncRecorder() {
    // A function-local static is built on first use, so an `fsync` that comes early still finds a
    // recorder.
    static SyncRecorder recorder;
    return recorder;
}

} // namespace

// Defined in the test program, this `fsync` takes the place of the C library's for everything
// linked in. Each synced descriptor is resolved to a path through its `/proc/self/fd` link; if
// that fails, an empty path is recorded. The real system call is then made directly.
extern "C" int fsync(int fd) {
    SyncRecorder& recorder = syncRecorder();
    if (recorder.recording) {
        std::error_code error;
        const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
        const std::lock_guard lock(recorder.mutex);
        recorder.paths.push_back(path);
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

class JournalFixture : public ::testing::Test {
protected:
    // `kOwner` and `volvoProfile()` are always passed, so fields such as `profile_id` and the
    // owner keys are present.
    std::shared_ptr<DiagnosticJournal> create(Json fields, std::string context = "", std::string kind = "test") {
        return runSync(DiagnosticJournal::create(std::move(context), std::move(fields), m_identity, std::move(kind),
                                                 kOwner, volvoProfile(), m_root.path()));
    }
    std::shared_ptr<DiagnosticJournal> resume(const std::string& testId, Json fields = Json::object()) {
        return runSync(
            DiagnosticJournal::resume(std::move(fields), testId, m_identity, kOwner, std::nullopt, m_root.path()));
    }

    test::TempDir m_root;
    AppIdentity m_identity{"1.2.0", "abc1234", "KLV-SESSION-1-00000000000000000000000a"};
};

} // namespace

TEST_F(JournalFixture, createWritesTraceEventsCaptureAndManifest) {
    // The context holds a secret so that the trace can be checked for redaction.
    const auto journal = create(Json{{"vin", "YV4FMR7Q6UC233244"}, {"brand", "Volvo"}}, "12:00 [I] before password=x");
    const std::string id = journal->testId();
    EXPECT_THAT(id, StartsWith("KLV-TEST-"));
    EXPECT_TRUE(DiagnosticJournal::isRecording(id));
    EXPECT_FALSE(lockIsFree(journal->lockFile()));
    EXPECT_EQ(journal->traceFile(), m_root.path() / "scans" / (id + ".log"));
    EXPECT_EQ(journal->manifestFile(), m_root.path() / "diagnostic_queue" / (id + ".json"));

    const Json metadata = journal->metadata();
    EXPECT_THAT(keys(metadata), ElementsAre("app_version", "build_number", "platform", "client_type",
                                            "diagnostic_transport", "session_id", "owner_email", "company_name",
                                            "locale", "test_id", "kind", "vin", "brand", "profile_id", "profile_hash"));
    EXPECT_EQ(metadata["kind"], "test");

    // Trace layout: a header line, the metadata as one JSON line, the redacted context between
    // markers, then the attempt marker.
    EXPECT_THAT(fileLines(journal->traceFile()),
                ElementsAre("Kelvara desktop DoIP diagnostic log", diagnosticJson(metadata),
                            "--- Application context ---", "12:00 [I] before password=[REDACTED]",
                            "--- Diagnostic attempt ---"));

    const auto events = fileLines(journal->eventsFile());
    ASSERT_EQ(events.size(), 1u);
    const Json started = Json::parse(events[0]);
    EXPECT_THAT(keys(started), ElementsAre("timestamp", "test_id", "event", "data"));
    EXPECT_EQ(started["event"], "attempt_started");
    // The first event carries exactly the metadata.
    EXPECT_EQ(started["data"], metadata);

    const Json capture = readJson(journal->captureFile());
    EXPECT_THAT(keys(capture), ::testing::IsSupersetOf({"profile", "schemaVersion", "startedAt", "status"}));
    EXPECT_EQ(keys(capture).front(), "profile");
    EXPECT_EQ(keys(capture)[1], "schemaVersion");
    EXPECT_EQ(capture["schemaVersion"], 2);
    EXPECT_EQ(capture["status"], "recording");
    EXPECT_EQ(capture["responses"], Json::array());
    EXPECT_EQ(capture["profile"]["apiKey"], "[REDACTED]");

    const Json manifest = readJson(journal->manifestFile());
    EXPECT_EQ(manifest["test_id"], id);
    EXPECT_EQ(manifest["state"], "recording");
    EXPECT_EQ(manifest["attempts"], 0);
    EXPECT_EQ(manifest["content_revision"], 0);
    EXPECT_EQ(manifest["filename_vin"], "YV4FMR7Q6UC233244");
    EXPECT_EQ(manifest["uploaded_files"], Json::array());
    EXPECT_EQ(manifest["files"], Json::array({id + ".log", id + ".json", id + ".events.jsonl"}));
    // The manifest's creation time is the capture's start time.
    EXPECT_EQ(manifest["created_at"], capture["startedAt"]);
    runSync(journal->finish());
}

TEST_F(JournalFixture, createKeepsTheRecordsFolderEntriesBeforeTheManifestNamesThem) {
    SyncRecorder& recorder = syncRecorder();
    recorder.paths.clear();
    recorder.recording = true;
    const auto journal = create(Json{{"vin", "YV4FMR7Q6UC233244"}});
    recorder.recording = false;
    const auto scans = std::filesystem::canonical(m_root.path() / "scans");
    const auto queue = std::filesystem::canonical(m_root.path() / "diagnostic_queue");
    const auto& paths = recorder.paths;
    // Gives `paths.size()` for a path never synced, which is why the first assertion below guards
    // it.
    const auto position = [&](const std::filesystem::path& path) {
        return std::find(paths.begin(), paths.end(), path) - paths.begin();
    };
    // Index of the last sync of `path`, or -1 when it was never synced.
    const auto lastPosition = [&](const std::filesystem::path& path) {
        return paths.rend() - std::find(paths.rbegin(), paths.rend(), path) - 1;
    };
    ASSERT_LT(position(scans), static_cast<std::ptrdiff_t>(paths.size())) << "the scans folder was never synced";
    // Trace and events are kept, then their folder, and only then is the manifest written.
    EXPECT_LT(lastPosition(std::filesystem::canonical(journal->traceFile())), position(scans));
    EXPECT_LT(lastPosition(std::filesystem::canonical(journal->eventsFile())), position(scans));
    EXPECT_LT(position(scans), position(queue));
}

TEST_F(JournalFixture, kindsContextAndVehicleNamesFollowTheirInputs) {
    struct Case {
        const char* name;
        Json fields;
        std::string kind;
        std::string prefix;
        Json filenameVin;
    };
    // A missing or null `vin` is named "Unknown" in the manifest, while an empty one stays empty.
    // Only the "support" kind changes the id prefix.
    const Case cases[] = {
        {"support record", Json::object(), "support", "KLV-SUPPORT-", "Unknown"},
        {"discovery", Json{{"vin", nullptr}}, "discovery", "KLV-TEST-", "Unknown"},
        {"empty vin", Json{{"vin", ""}}, "test", "KLV-TEST-", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto journal = create(c.fields, "", c.kind);
        EXPECT_THAT(journal->testId(), StartsWith(c.prefix));
        EXPECT_EQ(readJson(journal->manifestFile())["filename_vin"], c.filenameVin);
        // With an empty context the trace holds only the header and the metadata line.
        EXPECT_EQ(fileLines(journal->traceFile()).size(), 2u) << "no application-context block";
        runSync(journal->finish());
    }
}

TEST_F(JournalFixture, profileHashIsTheDigestOfTheRedactedCompactProfile) {
    const auto journal = create(Json::object());
    EXPECT_EQ(journal->fields()["profile_id"], "volvo-ex30");
    // The expected digest is fixed by `volvoProfile()`'s content and its redaction, so changing
    // either changes this value.
    EXPECT_EQ(journal->fields()["profile_hash"], "ec3d145fa7cbd7bd6c6258e8ba9ccb2ad59276f08d908f70df6c3246dba5e4d6");
    runSync(journal->finish());
}

TEST_F(JournalFixture, finishMergesIntoTheManifestOnDiskAndHappensOnce) {
    const auto journal = create(Json{{"vin", "YV4FMR7Q6UC233244"}});
    const std::string id = journal->testId();
    journal->log("2026 [I] sent token=abc");
    journal->event("response", Json{{"did", "F190"}});
    // The upload queue writes its own keys while the record is open.
    Json manifest = readJson(journal->manifestFile());
    manifest["upload_keys"] = Json{{"log", "s3://bucket/a.log"}};
    manifest["error_message"] = "left by an earlier attempt";
    writeFileAtomically(journal->manifestFile(), manifest.dump());

    journal->capture()["error"] = "Vehicle connection: refused";
    journal->capture()["error_type"] = "SocketException";
    // "extra.txt" is appended after the three record files, and the repeated `.log` name is not
    // listed twice.
    runSync(journal->finish("failed", Json{{"durationMs", 12}}, {"extra.txt", id + ".log"}));
    EXPECT_TRUE(journal->isFinished());
    EXPECT_FALSE(DiagnosticJournal::isRecording(id));
    EXPECT_TRUE(lockIsFree(journal->lockFile()));

    manifest = readJson(journal->manifestFile());
    EXPECT_EQ(manifest["state"], "pending");
    EXPECT_EQ(manifest["outcome"], "failed");
    // The revision goes from 0 to 1 because `finish` counts one content change.
    EXPECT_EQ(manifest["content_revision"], 1);
    EXPECT_EQ(manifest["files"], Json::array({id + ".log", id + ".json", id + ".events.jsonl", "extra.txt"}));
    EXPECT_EQ(manifest["upload_keys"]["log"], "s3://bucket/a.log");
    // The capture's error replaces the earlier manifest message, and its type is copied as well.
    EXPECT_EQ(manifest["error_message"], "Vehicle connection: refused");
    EXPECT_EQ(manifest["error_type"], "SocketException");
    EXPECT_FALSE(manifest.contains("stack_trace"));

    const Json capture = readJson(journal->captureFile());
    EXPECT_EQ(capture["status"], "failed");
    EXPECT_EQ(capture["durationMs"], 12);
    EXPECT_TRUE(capture.contains("completedAt"));

    const auto trace = fileLines(journal->traceFile());
    EXPECT_EQ(trace.back(), "2026 [I] sent token=[REDACTED]");
    const auto events = fileLines(journal->eventsFile());
    // Expected events in order: `attempt_started`, the mirrored trace line, `response`, and the
    // closing event carrying only the status.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(Json::parse(events[1])["event"], "trace");
    EXPECT_EQ(Json::parse(events[1])["data"], "2026 [I] sent token=[REDACTED]");
    EXPECT_EQ(Json::parse(events[3])["data"], Json({{"status", "failed"}}));

    // Finished: nothing more is written, not even by a second finish.
    const std::string manifestBefore = readFile(journal->manifestFile());
    const std::string captureBefore = readFile(journal->captureFile());
    journal->log("late line");
    journal->event("late", nullptr);
    runSync(journal->finish("complete"));
    EXPECT_EQ(readFile(journal->manifestFile()), manifestBefore);
    EXPECT_EQ(readFile(journal->captureFile()), captureBefore);
    EXPECT_EQ(fileLines(journal->eventsFile()).size(), 4u);
    EXPECT_EQ(fileLines(journal->traceFile()), trace);
}

// Another writer's or a damaged file's revision never fails the write that counts a change.
TEST_F(JournalFixture, aRevisionThatCannotCountOnRestartsAndTheFinishStillHappens) {
    struct Case {
        const char* name;
        Json stored;
        std::int64_t after;
    };
    // Each stored revision that cannot be counted on restarts the count at 1, so `finish` still
    // succeeds. The fraction 6.5 becomes 7.
    const Case cases[] = {
        {"at the 64-bit limit", std::numeric_limits<std::int64_t>::max(), 1},
        {"beyond any integer", 1e300, 1},
        {"a text", "seven", 1},
        {"a fraction", 6.5, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto journal = create(Json::object());
        Json manifest = readJson(journal->manifestFile());
        manifest["content_revision"] = c.stored;
        writeFileAtomically(journal->manifestFile(), manifest.dump());
        runSync(journal->finish("complete"));
        EXPECT_TRUE(journal->isFinished());
        EXPECT_EQ(readJson(journal->manifestFile())["content_revision"], c.after);
    }
}

TEST_F(JournalFixture, eachResumeAddsAnAttemptToOneRecord) {
    auto first = create(Json{{"vin", "YV4FMR7Q6UC233244"}, {"brand", "Volvo"}});
    const std::string id = first->testId();
    first->capture()["error"] = "first attempt failed";
    runSync(first->finish("failed"));
    first.reset();

    // The first attempt left the revision at 1; the resume counts 2 and its `finish` counts 3.
    auto second = resume(id, Json{{"brand", "Volvo"}});
    EXPECT_EQ(second->fields()["attempt_number"], 2);
    EXPECT_EQ(second->fields()["profile_id"], "volvo-ex30") << "copied from the manifest";
    EXPECT_EQ(readJson(second->manifestFile())["state"], "recording");
    EXPECT_EQ(readJson(second->manifestFile())["content_revision"], 2);
    runSync(second->finish("complete"));
    const Json afterSecond = readJson(second->manifestFile());
    // The error of an earlier attempt is not kept for a new attempt that had none.
    EXPECT_FALSE(afterSecond.contains("error_message")) << "the new attempt had no error";
    EXPECT_EQ(afterSecond["content_revision"], 3);
    second.reset();

    auto third = resume(id);
    EXPECT_EQ(third->fields()["attempt_number"], 3);
    EXPECT_EQ(third->fields()["kind"], "test");
    // A resumed journal keeps the record's original creation time as its start.
    EXPECT_EQ(third->startedAt(), parseIso8601(afterSecond["created_at"].get<std::string>()));
    const Json capture = readJson(third->captureFile());
    EXPECT_EQ(capture["schemaVersion"], 3);
    EXPECT_EQ(keys(capture).front(), "profile");
    // The third attempt's capture lists both earlier captures, and none of them nests its own
    // history.
    ASSERT_EQ(capture["attempt_history"].size(), 2u);
    for (const Json& earlier : capture["attempt_history"]) {
        EXPECT_FALSE(earlier.contains("attempt_history"));
    }
    EXPECT_EQ(capture["attempt_history"][0]["error"], "first attempt failed");
    EXPECT_EQ(capture["attempt_history"][1]["schemaVersion"], 3);
    EXPECT_EQ(readJson(third->manifestFile())["filename_vin"], "YV4FMR7Q6UC233244");
    const std::string trace = readFile(third->traceFile());
    EXPECT_THAT(trace, HasSubstr("--- Vehicle-session attempt 2: "));
    EXPECT_THAT(trace, HasSubstr("--- Vehicle-session attempt 3: "));
    runSync(third->finish());
}

TEST_F(JournalFixture, refusedResumesLeaveNoLockAndNoRecordingId) {
    auto open = create(Json{{"brand", "Volvo"}, {"model", "EX30"}});
    const std::string openId = open->testId();
    auto closed = create(Json{{"brand", "Volvo"}, {"model", "EX30"}});
    const std::string id = closed->testId();
    runSync(closed->finish());
    const auto manifestFile = closed->manifestFile();
    const auto lockFile = closed->lockFile();
    const Json manifest = readJson(manifestFile);

    struct Case {
        const char* name;
        std::string testId;
        std::function<void(Json&)> change;
        AppIdentity identity;
        std::optional<DiagnosticOwner> owner;
        Json fields;
        const char* error;
    };
    const AppIdentity otherSession{"1.2.0", "abc1234", "KLV-SESSION-2-00000000000000000000000b"};
    const auto keep = [](Json&) {};
    // An id shaped like a path, or one still open in this process, gives `kCannotResume`. Any
    // mismatch with the manifest, session, account, model or local files gives `kNotResumable`. A
    // manifest that is not an object fails to parse.
    const Case cases[] = {
        {"malformed id", "../../etc/passwd", keep, m_identity, kOwner, Json::object(),
         DiagnosticJournal::kCannotResume},
        {"still recording here", openId, keep, m_identity, kOwner, Json::object(), DiagnosticJournal::kCannotResume},
        {"recording elsewhere", id, [](Json& m) { m["state"] = "recording"; }, m_identity, kOwner, Json::object(),
         DiagnosticJournal::kNotResumable},
        {"another session", id, keep, otherSession, kOwner, Json::object(), DiagnosticJournal::kNotResumable},
        {"another account", id, keep, m_identity, DiagnosticOwner{"x@y.example", "Other", "Germany"}, Json::object(),
         DiagnosticJournal::kNotResumable},
        {"no account", id, keep, m_identity, std::nullopt, Json::object(), DiagnosticJournal::kNotResumable},
        {"another model", id, keep, m_identity, kOwner, Json{{"model", "XC40"}}, DiagnosticJournal::kNotResumable},
        {"local files removed", id, [](Json& m) { m["local_payload_removed"] = true; }, m_identity, kOwner,
         Json::object(), DiagnosticJournal::kNotResumable},
        {"manifest not an object", id, [](Json& m) { m = Json::array(); }, m_identity, kOwner, Json::object(),
         "FormatException"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a copy of the finished manifest, so the cases do not add up.
        Json changed = manifest;
        c.change(changed);
        writeFileAtomically(manifestFile, changed.dump());
        EXPECT_THAT(runSyncError(DiagnosticJournal::resume(c.fields, c.testId, c.identity, c.owner, std::nullopt,
                                                           m_root.path())),
                    HasSubstr(c.error));
        // No refusal may leave the id recording or the lock held.
        EXPECT_FALSE(DiagnosticJournal::isRecording(id));
        EXPECT_TRUE(lockIsFree(lockFile));
    }
    EXPECT_TRUE(DiagnosticJournal::isRecording(openId)) << "the refusal does not touch the open journal";
    // Restoring the manifest shows that the record itself is still resumable when the model
    // matches.
    writeFileAtomically(manifestFile, manifest.dump());
    auto resumed = resume(id, Json{{"model", "EX30"}});
    EXPECT_EQ(resumed->fields()["attempt_number"], 2);
    runSync(resumed->finish());
    runSync(open->finish());
}

TEST_F(JournalFixture, aResumeThatFailsAfterOpeningTheRecordReleasesItsLockAndKeepsTheRecord) {
    auto closed = create(Json{{"brand", "Volvo"}});
    const std::string id = closed->testId();
    runSync(closed->finish());
    const auto captureFile = closed->captureFile();
    const auto lockFile = closed->lockFile();
    const std::string capture = readFile(captureFile);
    closed.reset();

    // The resume holds the record's journal when it reads the earlier capture.
    writeFileAtomically(captureFile, "not JSON");
    EXPECT_THAT(
        runSyncError(DiagnosticJournal::resume(Json::object(), id, m_identity, kOwner, std::nullopt, m_root.path())),
        HasSubstr("FormatException"));
    EXPECT_FALSE(DiagnosticJournal::isRecording(id));
    EXPECT_TRUE(lockIsFree(lockFile));

    writeFileAtomically(captureFile, capture);
    auto resumed = resume(id);
    EXPECT_EQ(resumed->fields()["attempt_number"], 2);
    EXPECT_FALSE(lockIsFree(lockFile)) << "the journal returned holds the record";
    runSync(resumed->finish());
    EXPECT_TRUE(lockIsFree(lockFile));
}

TEST_F(JournalFixture, aFailedCreateReleasesItsLockAndRecordsNoId) {
    Json profile = volvoProfile().profile();
    // The invalid UTF-8 byte makes hashing the profile fail after the lock file already exists.
    profile["label"] = std::string("\xFF not text"); // cannot be encoded for the profile hash
    EXPECT_THAT(runSyncError(DiagnosticJournal::create("", Json::object(), m_identity, "test", kOwner,
                                                       DiagnosticProfile(profile), m_root.path())),
                HasSubstr("FormatException"));
    std::vector<std::filesystem::path> locks;
    for (const auto& entry : std::filesystem::directory_iterator(m_root.path() / "scans")) {
        locks.push_back(entry.path());
    }
    // Only the lock file is left in "scans", and its stem is the id that must not stay recording.
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_TRUE(lockIsFree(locks[0]));
    EXPECT_FALSE(DiagnosticJournal::isRecording(locks[0].stem().string()));
}

TEST_F(JournalFixture, aDroppedJournalReleasesItsRecord) {
    auto journal = create(Json::object());
    const std::string id = journal->testId();
    const auto lockFile = journal->lockFile();
    // Dropping the last reference without `finish` must still release the record.
    journal.reset();
    EXPECT_FALSE(DiagnosticJournal::isRecording(id));
    EXPECT_TRUE(lockIsFree(lockFile));
}

namespace {

// Records its start, sleeps 20 ms so that later changes have to wait, records its end, then fails.
QCoro::Task<int> slowFailingChange(std::vector<std::string>* order) {
    order->push_back("first started");
    auto slept = kelvara::sleep(20ms);
    co_await std::move(slept);
    order->push_back("first ended");
    throw StateError("first change failed");
}

QCoro::Task<int> quickChange(std::vector<std::string>* order, std::string label) {
    order->push_back(std::move(label));
    co_return 2;
}

} // namespace

TEST(DiagnosticManifestChain, runsChangesOfOnePathInOrderPastFailures) {
    test::TempDir dir;
    std::vector<std::string> order;
    // The chain is keyed by the manifest path. "sub/../m.json" joins the chain of "m.json", so
    // `second` waits for `first` even though `first` fails.
    auto first = withDiagnosticManifest<int>(dir / "m.json", [&order] { return slowFailingChange(&order); });
    // The same file by another spelling joins the same chain.
    auto second = withDiagnosticManifest<int>(dir.path() / "sub" / ".." / "m.json",
                                              [&order] { return quickChange(&order, "second ran"); });
    auto other = withDiagnosticManifest<int>(dir / "other.json", [&order] { return quickChange(&order, "other ran"); });
    EXPECT_EQ(runSync(std::move(other)), 2);
    EXPECT_EQ(runSyncError(std::move(first)), "Bad state: first change failed");
    EXPECT_EQ(runSync(std::move(second)), 2);
    // The other file's change waits for nothing of the first's; which of the two starts first
    // depends on which lock is handed out first.
    EXPECT_THAT(order, ::testing::AnyOf(ElementsAre("first started", "other ran", "first ended", "second ran"),
                                        ElementsAre("other ran", "first started", "first ended", "second ran")));
    // Once every change has ended the chain holds no keys, so entries are removed as their last
    // change finishes.
    EXPECT_EQ(detail::diagnosticManifestChain().activeKeys(), 0u);
}

namespace {

/// One read-modify-write of a manifest, as the upload queue and the journal change theirs.
QCoro::Task<> addMember(std::filesystem::path manifest, std::string member) {
    Json content = readDiagnosticJsonObject(manifest);
    content[member] = true;
    auto written = writeDiagnosticJson(manifest, content);
    co_await std::move(written);
}

constexpr const char* kManifestWriterChild = "DiagnosticManifestWriterChild.DISABLED_addsItsMembers";
constexpr const char* kManifestVariable = "KELVARA_TEST_MANIFEST";
constexpr const char* kPrefixVariable = "KELVARA_TEST_MANIFEST_PREFIX";
constexpr int kManifestChanges = 100;

/// Starts a process of this program (a program of its own, as a second instance is) that changes
/// `manifest` `kManifestChanges` times, each time adding "<prefix><n>".
pid_t startManifestWriter(const std::filesystem::path& manifest, const std::string& prefix) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDOUT_FILENO);
        ::setenv(kManifestVariable, manifest.c_str(), 1);
        ::setenv(kPrefixVariable, prefix.c_str(), 1);
        const std::string filter = std::string("--gtest_filter=") + kManifestWriterChild;
        char* const arguments[] = {const_cast<char*>("journal_tests"), const_cast<char*>(filter.c_str()),
                                   const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
        ::execv("/proc/self/exe", arguments);
        std::_Exit(127);
    }
    return child;
}

} // namespace

// Two instances of the program change one manifest at once: each keeps the other's changes,
// since every change reads and rewrites the file under the manifest's lock.
TEST(DiagnosticManifestChain, twoProcessesKeepEachOthersChanges) {
    test::TempDir dir;
    const auto manifest = dir / "m.json";
    writeFileAtomically(manifest, "{}");
    constexpr int kChanges = kManifestChanges;
    const pid_t first = startManifestWriter(manifest, "first_");
    const pid_t second = startManifestWriter(manifest, "second_");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    for (const pid_t writer : {first, second}) {
        int status = 0;
        ::waitpid(writer, &status, 0);
        // A status of 0 means the child exited normally with code 0, meaning all of its changes
        // succeeded.
        EXPECT_EQ(status, 0);
    }
    const Json content = readDiagnosticJsonObject(manifest);
    int missing = 0;
    for (int n = 0; n < kChanges; ++n) {
        // Each missing member counts once; any lost update makes `missing` non-zero.
        missing += !content.contains("first_" + std::to_string(n)) + !content.contains("second_" + std::to_string(n));
    }
    EXPECT_EQ(missing, 0);
}

// The writer of twoProcessesKeepEachOthersChanges, run in a process of its own.
TEST(DiagnosticManifestWriterChild, DISABLED_addsItsMembers) {
    const char* manifest = std::getenv(kManifestVariable);
    const char* prefix = std::getenv(kPrefixVariable);
    ASSERT_TRUE(manifest && prefix);
    for (int n = 0; n < kManifestChanges; ++n) {
        std::function<QCoro::Task<>()> change = [file = std::filesystem::path(manifest),
                                                 member = prefix + std::to_string(n)] {
            return addMember(file, member);
        };
        // Each change runs to the end before the next one starts, so the two processes interleave
        // only between changes.
        runSync(withDiagnosticManifest<void>(manifest, std::move(change)));
    }
}

TEST(DiagnosticManifestChain, writeDiagnosticJsonReplacesTheFileWithRedactedCompactJson) {
    test::TempDir dir;
    runSync(writeDiagnosticJson(dir / "m.json", Json{{"a", 1}, {"password", "p"}}));
    // The second write replaces the whole file: "password" is gone, key order follows the new
    // object, and the bearer token is redacted.
    runSync(writeDiagnosticJson(dir / "m.json", Json{{"b", "Bearer t"}, {"a", 1}}));
    EXPECT_EQ(readFile(dir / "m.json"), R"({"b":"Bearer [REDACTED]","a":1})");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file stays";
}

TEST(LoggerJournal, startTestMirrorsEveryLineUntilFinishTest) {
    test::TempDir dir;
    // Redirects the application support folder, which holds `app.log`, to the temporary folder; it
    // is cleared again at the end of the test.
    overrideApplicationSupportFolder(dir.path());
    LoggerService logger;
    runSync(logger.initialize());
    logger.bindOwner(kOwner);
    logger.logger().i("before the test");
    logger.logger().i("signed in with password=hunter2");
    // Taken before `startTest`, so it is exactly the context the new trace must copy.
    const std::string context = logger.recentContext();

    auto journal = runSync(logger.startTest(Json{{"vin", "YV4FMR7Q6UC233244"}}, "test", volvoProfile()));
    EXPECT_EQ(logger.activeJournal(), journal);
    const std::string trace = readFile(journal->traceFile());
    EXPECT_THAT(trace, HasSubstr("--- Application context ---\n" + context + "\n--- Diagnostic attempt ---\n"))
        << "the remembered lines exactly as they were logged";
    EXPECT_THAT(trace, Not(HasSubstr("hunter2")));
    // `startTest` logs the start to `app.log` as its newest line.
    const std::string started = fileLines(*logger.appLogFile()).back();
    EXPECT_THAT(started, HasSubstr("[I] Diagnostic attempt started {\"test_id\":\"" + journal->testId() +
                                   "\",\"kind\":\"test\",\"vin\":\"YV4FMR7Q6UC233244\",\"profile_id\""));

    const std::string longMessage(5000, 'x');
    logger.logger().w(longMessage);
    // The trace gets the 5000-character entry whole, though the memory cuts entries at 4096
    // characters.
    EXPECT_THAT(fileLines(journal->traceFile()).back(), HasSubstr(longMessage)) << "the journal gets the whole entry";
    logger.finishTest(journal);
    EXPECT_FALSE(logger.activeJournal());
    logger.logger().i("after the test");
    // After `finishTest`, lines are no longer mirrored into the finished journal's trace.
    EXPECT_THAT(readFile(journal->traceFile()), Not(HasSubstr("after the test")));
    runSync(journal->finish());

    // Passing the earlier id makes `startTest` resume that record as attempt 2.
    auto next = runSync(logger.startTest(Json::object(), "test", std::nullopt, journal->testId()));
    EXPECT_EQ(next->testId(), journal->testId());
    EXPECT_EQ(next->fields()["attempt_number"], 2);
    logger.logger().i("second attempt line");
    EXPECT_THAT(fileLines(next->traceFile()).back(), HasSubstr("second attempt line"));
    runSync(next->finish());
    logger.finishTest(next);
    clearApplicationSupportFolderOverride();
}

namespace {

std::string repeated(std::string_view text, std::size_t times) {
    std::string result;
    for (std::size_t i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

/// An entry as the memory keeps it: its first 4096 characters, and the suffix when it has more.
std::string memoryForm(const std::string& entry) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < entry.size(); ++i) {
        if ((static_cast<unsigned char>(entry[i]) & 0xC0) != 0x80 && characters++ == 4096) {
            return entry.substr(0, i) + LoggerService::kMemoryTruncationSuffix;
        }
    }
    return entry;
}

/// The first `count` entries of app.log after its header, each spanning as many lines as it has
/// line feeds plus one.
std::vector<std::string> appLogEntries(const std::filesystem::path& file, const std::vector<std::size_t>& lineFeeds) {
    const std::string text = readFile(file);
    // Skips the file's first two lines, taken as its header.
    std::size_t at = text.find('\n', text.find('\n') + 1) + 1;
    std::vector<std::string> entries;
    for (const std::size_t feeds : lineFeeds) {
        std::size_t end = at;
        // An entry with `feeds` line feeds spans `feeds + 1` lines; the substring leaves out the
        // final line feed.
        for (std::size_t i = 0; i <= feeds; ++i) {
            end = text.find('\n', end) + 1;
        }
        entries.push_back(text.substr(at, end - 1 - at));
        at = end;
    }
    return entries;
}

/// The text of a trace between its context markers.
std::string traceContext(const std::string& trace) {
    const std::string start = "--- Application context ---\n";
    const std::size_t from = trace.find(start) + start.size();
    return trace.substr(from, trace.find("\n--- Diagnostic attempt ---\n") - from);
}

/// Lines of every kind, a long one only now and then so that app.log is not rotated.
std::vector<std::string> messagesPastTheLimit() {
    // The kinds cycle through a plain line, a two-line message, an empty message and UTF-8 text.
    const std::vector<std::string> kinds{"plain", "two\nlines", "",
                                         "Gr\xC3\xBC\xC3\x9F"
                                         "e \xF0\x9F\x98\x80"};
    std::vector<std::string> messages;
    for (std::size_t i = 0; i < LoggerService::kRecentLineLimit + 150; ++i) {
        // Every 50th message is 4200 four-byte characters, long enough to be cut in memory.
        const std::string kind = i % 50 == 0 ? repeated("\xF0\x9F\x98\x80", 4200) : kinds[i % kinds.size()];
        // The number suffix makes every message distinct.
        messages.push_back(kind + " #" + std::to_string(i));
    }
    return messages;
}

/// Where two texts first differ, or npos when they are equal: the texts are too large to print.
std::size_t firstDifference(std::string_view a, std::string_view b) {
    const auto [inA, inB] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    // Gives the index of the first differing byte, or the shorter text's length when one is a
    // prefix of the other.
    return inA == a.end() && inB == b.end() ? std::string_view::npos : static_cast<std::size_t>(inA - a.begin());
}

} // namespace

// A new trace's context is the remembered entries joined by line feeds, each as app.log has it,
// cut to its first 4096 characters with the memory's suffix, and only the last 2,000 of them.
TEST(LoggerContext, aNewTraceGetsTheRememberedEntriesAsAppLogHasThemCutForMemory) {
    struct Case {
        const char* name;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases{
        {"plain", {"plain line", "another"}},
        {"multi-line", {"first\nsecond\n\nfourth", "\nstarts and ends with a line feed\n"}},
        {"empty", {"", ""}},
        {"cut ASCII", {std::string(5000, 'x'), "after"}},
        {"cut two-byte characters", {repeated("\xC3\xA9", 4200)}},
        {"cut four-byte characters", {repeated("\xF0\x9F\x98\x80", 4200)}},
        {"exactly 4096 characters", {std::string(4096, 'y')}},
        {"UTF-8",
         {"Gr\xC3\xBC\xC3\x9F"
          "e \xE2\x9C\x93 \xF0\x9F\x98\x80 \xCE\xA9"}},
        {"past the 2,000-line limit", messagesPastTheLimit()},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        test::TempDir dir;
        overrideApplicationSupportFolder(dir.path());
        LoggerService logger;
        runSync(logger.initialize());
        // The first entry is the logger's own "Application started" line, which has no line feed.
        std::vector<std::size_t> lineFeeds{0}; // "Application started"
        for (const std::string& message : testCase.messages) {
            logger.write(LogLevel::debug, message);
            lineFeeds.push_back(static_cast<std::size_t>(std::count(message.begin(), message.end(), '\n')));
        }
        const std::vector<std::string> entries = appLogEntries(*logger.appLogFile(), lineFeeds);
        // Only the newest `kRecentLineLimit` entries are kept. In the last case, 1 + limit + 150
        // entries leave the oldest 151 out.
        const std::size_t kept = std::min(entries.size(), LoggerService::kRecentLineLimit);
        std::string expected;
        for (std::size_t i = entries.size() - kept; i < entries.size(); ++i) {
            // Entries are joined by line feeds with none after the last.
            expected += memoryForm(entries[i]) + (i + 1 < entries.size() ? "\n" : "");
        }

        EXPECT_EQ(firstDifference(logger.recentContext(), expected), std::string_view::npos);
        const auto journal = runSync(logger.startTest(Json::object()));
        EXPECT_EQ(firstDifference(traceContext(readFile(journal->traceFile())), expected), std::string_view::npos);
        logger.finishTest(journal);
        runSync(journal->finish());
        clearApplicationSupportFolderOverride();
    }
}

// Other threads log while tests start: every trace's context is whole lines, each writer's in the
// order it wrote them, though the memory the trace was lent goes on taking lines and dropping blocks.
TEST(LoggerContext, linesLoggedWhileTestsStartLeaveEveryContextWhole) {
    test::TempDir dir;
    overrideApplicationSupportFolder(dir.path());
    LoggerService logger;
    runSync(logger.initialize());
    const std::string tail(300, 'w');
    std::atomic<int> writing{3};
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 3; ++writer) {
        writers.emplace_back([&, writer] {
            for (int line = 0; line < 5000; ++line) {
                logger.write(LogLevel::debug, std::to_string(writer) + " " + std::to_string(line) + " " + tail);
            }
            --writing;
        });
    }
    std::vector<std::string> contexts;
    // Keeps starting and finishing tests until all three writers are done, and takes at least two
    // contexts even if the writers finish first.
    while (writing > 0 || contexts.size() < 2) {
        const auto journal = runSync(logger.startTest(Json::object()));
        logger.finishTest(journal);
        runSync(journal->finish());
        contexts.push_back(traceContext(readFile(journal->traceFile())));
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    clearApplicationSupportFolderOverride();

    for (const std::string& context : contexts) {
        std::map<int, int> lastLineOf;
        std::istringstream lines(context);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t message = line.find(" [D] ");
            if (message == std::string::npos) {
                // Any line without the debug tag must be one of the logger's own info lines.
                EXPECT_THAT(line, HasSubstr(" [I] ")) << "the logger's own lines";
                continue;
            }
            int writer = -1;
            int number = -1;
            std::istringstream fields(line.substr(message + 5));
            std::string rest;
            fields >> writer >> number >> rest;
            // The full 300-character tail shows the line was not cut or mixed with another.
            ASSERT_EQ(rest, tail) << line;
            // Per writer, the line numbers must rise strictly within one context.
            EXPECT_GT(number, lastLineOf.count(writer) ? lastLineOf[writer] : -1) << line;
            lastLineOf[writer] = number;
        }
    }
}

namespace {

std::vector<std::string> temporariesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // Files whose names start with a dot are taken as leftover temporaries.
        if (entry.path().filename().string().starts_with('.')) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

} // namespace

// On a full disk an event longer than the slack of the events file's last page is written in part:
// the part must go, so every events line parses and the next event is a line of its own, and the
// capture and manifest rewrites fail without touching the files they had.
TEST(JournalFullDisk, writesThatDoNotFitFailAndEveryFileStaysReadable) {
    test::SmallFilesystem disk;
    // The test is skipped where a small filesystem cannot be mounted.
    if (!disk.available()) {
        GTEST_SKIP() << disk.unavailableReason();
    }
    const AppIdentity identity{"1.2.0", "abc1234", "KLV-SESSION-1-00000000000000000000000a"};
    const auto journal = runSync(DiagnosticJournal::create("", Json{{"vin", "YV4FMR7Q6UC233244"}}, identity, "test",
                                                           kOwner, volvoProfile(), disk.path()));
    const std::string capture = readFile(journal->captureFile());
    const std::string manifest = readFile(journal->manifestFile());
    disk.fill();

    // A 6000-character event does not fit on the full disk; the call must throw and remove the
    // part it wrote.
    EXPECT_THROW(journal->event("raw_response", Json{{"hex", std::string(6000, 'a')}}), FileSystemError);
    EXPECT_THAT(runSyncError(journal->checkpoint(Json{{"decoded", std::string(6000, 'd')}})),
                HasSubstr("FileSystemException"));
    Json pending = readDiagnosticJsonObject(journal->manifestFile());
    pending["last_error"] = std::string(6000, 'e');
    EXPECT_THAT(runSyncError(writeDiagnosticJson(journal->manifestFile(), pending)), HasSubstr("FileSystemException"));
    // The failed rewrites must leave the earlier capture and manifest as they were.
    EXPECT_EQ(readFile(journal->captureFile()), capture);
    EXPECT_EQ(readFile(journal->manifestFile()), manifest);

    disk.release();
    journal->event("space_returned", Json{{"ok", true}});
    const auto lines = fileLines(journal->eventsFile());
    for (const auto& line : lines) {
        // Every events line must parse, including the ones around the failed write.
        EXPECT_NO_THROW(parseJson(line, "events line")) << line;
    }
    ASSERT_FALSE(lines.empty());
    // With space back, the next event becomes a whole line of its own at the end.
    EXPECT_THAT(lines.back(), HasSubstr("space_returned"));
    runSync(journal->finish());
    // No temporary file may be left after the failed rewrites and the finish.
    EXPECT_THAT(temporariesIn(disk / "scans"), ::testing::IsEmpty());
    EXPECT_THAT(temporariesIn(disk / "diagnostic_queue"), ::testing::IsEmpty());
}

// Captures and manifests of a killed process's rewrites go when the program's first journal opens.
// The folders hold every record, so later journals of the same program do not list them again.
TEST_F(JournalFixture, theFirstJournalOfTheProgramRemovesWhatKilledRewritesLeft) {
    const auto earlier = [&](const char* folder) { return m_root / folder / "KLV-TEST-EARLIER.json"; };
    std::filesystem::create_directories(m_root / "scans");
    std::filesystem::create_directories(m_root / "diagnostic_queue");
    // Two half-written temporaries are planted under the id of a process that has ended; a third
    // is planted under this process's own id.
    test::plantInterruptedWrite(earlier("scans"), "{\"half", test::endedProcessId());
    test::plantInterruptedWrite(earlier("diagnostic_queue"), "{\"half", test::endedProcessId());
    const auto live = test::plantInterruptedWrite(earlier("diagnostic_queue"), "{\"being written", ::getpid());

    const auto first = create(Json{{"vin", "YV4FMR7Q6UC233244"}});
    EXPECT_THAT(temporariesIn(m_root / "scans"), ::testing::IsEmpty());
    // Only the temporary of a live process, this one, survives the cleanup.
    EXPECT_THAT(temporariesIn(m_root / "diagnostic_queue"), ElementsAre(live.filename().string()));
    runSync(first->finish());

    const auto later = test::plantInterruptedWrite(earlier("scans"), "{\"half", test::endedProcessId());
    const auto next = create(Json{{"vin", "YV4FMR7Q6UC233244"}});
    // Cleanup runs only for the program's first journal, so a temporary planted after it stays.
    EXPECT_THAT(temporariesIn(m_root / "scans"), ElementsAre(later.filename().string()))
        << "left for the next program start";
    runSync(next->finish());
}
