/*
 * Tests the recovery that the upload queue's start runs on records left unfinished in the support
 * folder. An abandoned attempt is marked interrupted in both capture and manifest, and a missing
 * manifest is rebuilt from the capture. Records that are locked, belong to another account, or
 * lack a capture stay byte for byte, and a second start changes nothing. The last test reruns this
 * binary as child recorders killed with SIGKILL at random moments. It then checks how recovery
 * sorts each leftover record and that no reported log line or event was lost.
 */
#include "cloud/diagnostic_queue_fixture.h"
#include "core/atomic_file.h"
#include "core/file_lock.h"
#include "core/utc_time.h"
#include "journal/diagnostic_journal.h"
#include "journal/diagnostic_manifest.h"
#include "kit/test_seed.h"
#include "kit/child_process.h"
#include "kit/run_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using namespace kelvara;
using namespace kelvara::test;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

constexpr const char* kInterrupted = "The application closed before this diagnostic attempt finished.";

class Recovery : public ::testing::Test {
protected:
    /// Recovery runs in `start`; a busy vehicle keeps the first pass from uploading.
    void startQueue() {
        // The queue is disposed and busy cleared after each start, so every call runs recovery on
        // a new queue.
        f.busy = true;
        auto queue = f.makeQueue();
        runSync(queue->start());
        queue->dispose();
        f.busy = false;
    }
    void editCapture(const std::string& id, const std::function<void(Json&)>& edit) {
        Json capture = readDiagnosticJsonObject(f.scans(id + ".json"));
        edit(capture);
        runSync(writeDiagnosticJson(f.scans(id + ".json"), capture));
    }
    // "<missing>" lets the byte comparisons also catch a file that vanishes or appears.
    std::string bytes(const std::filesystem::path& file) const {
        return std::filesystem::exists(file) ? readFile(file) : std::string("<missing>");
    }
    bool logHas(const std::string& text) const { return f.logger.recentContext().find(text) != std::string::npos; }

    DiagnosticQueueFixture f;
};

} // namespace

TEST_F(Recovery, anInterruptedAttemptIsMarkedOnceAndItsManifestKeepsItsKeysInPlace) {
    const auto id = f.recordAbandoned();
    // Attempts set to 2 show that recovery keeps the count rather than resetting it.
    f.editManifest(id, [](Json& m) { m["attempts"] = 2; });
    Json before = f.manifest(id);
    ASSERT_EQ(before["state"], "recording");

    startQueue();

    Json capture = readDiagnosticJsonObject(f.scans(id + ".json"));
    EXPECT_EQ(capture["status"], "interrupted");
    // recovered_at comes from the manual clock, so the second start below would write a different
    // value if it marked the record again.
    EXPECT_EQ(capture["recovered_at"], formatIso8601(f.clock.utcNow()));
    EXPECT_EQ(capture["error"], kInterrupted);
    EXPECT_FALSE(capture.contains("completedAt"));

    Json m = f.manifest(id);
    const auto keys = jsonKeys(m);
    const auto earlier = jsonKeys(before);
    // The keys present before recovery must stay as a prefix in their old order; new keys may only
    // follow them.
    ASSERT_GE(keys.size(), earlier.size());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(earlier.size())),
              earlier);
    EXPECT_EQ(m["state"], "pending");
    EXPECT_EQ(m["outcome"], "interrupted");
    EXPECT_EQ(m["attempts"], 2);
    EXPECT_EQ(m["error_message"], kInterrupted);
    EXPECT_TRUE(m["error_type"].is_null());
    EXPECT_TRUE(m["stack_trace"].is_null());
    EXPECT_EQ(m["created_at"], before["created_at"]);
    EXPECT_EQ(m["filename_vin"], before["filename_vin"]);
    EXPECT_EQ(m["content_revision"], before["content_revision"]);
    EXPECT_THAT(m["files"], ElementsAre(id + ".log", id + ".json", id + ".events.jsonl"));
    EXPECT_TRUE(logHas(R"(Diagnostic attempt recovered {"test_id":")" + id + R"(","outcome":"interrupted"})"));

    // A second start finds nothing left to recover.
    const std::string captureBytes = bytes(f.scans(id + ".json"));
    const std::string manifestBytes = bytes(f.queueFolder() / (id + ".json"));
    // Moving the clock forward makes a repeated marking visible in the bytes.
    f.clock.advance(std::chrono::seconds(5));
    startQueue();
    EXPECT_EQ(bytes(f.scans(id + ".json")), captureBytes);
    EXPECT_EQ(bytes(f.queueFolder() / (id + ".json")), manifestBytes);
}

TEST_F(Recovery, aCaptureWithoutAManifestGetsOneAndItsObjectKeyUsesTheVin) {
    const auto id = f.recordAbandoned(Json{{"vin", "WVWZZZ1KZ0W000002"}});
    // Without a manifest or events file, recovery must build the manifest from the capture alone.
    std::filesystem::remove(f.queueFolder() / (id + ".json"));
    std::filesystem::remove(f.scans(id + ".events.jsonl"));

    startQueue();

    Json m = f.manifest(id);
    EXPECT_EQ(m["test_id"], id);
    // The rebuilt manifest takes the signed-in account as owner.
    EXPECT_EQ(m["owner_email"], DiagnosticQueueFixture::kEmail);
    EXPECT_EQ(m["vin"], "WVWZZZ1KZ0W000002");
    EXPECT_EQ(m["state"], "pending");
    EXPECT_EQ(m["outcome"], "interrupted");
    EXPECT_EQ(m["attempts"], 0);
    EXPECT_EQ(m["created_at"], readDiagnosticJsonObject(f.scans(id + ".json"))["startedAt"]);
    for (const char* absent : {"filename_vin", "content_revision", "uploaded_files"}) {
        EXPECT_FALSE(m.contains(absent)) << absent;
    }
    // The files list names only the files still present.
    EXPECT_THAT(m["files"], ElementsAre(id + ".log", id + ".json"));

    // A new queue uploads the rebuilt record; the object path is built from brand, model and the
    // capture's vin.
    runSync(f.makeQueue()->flush());
    ASSERT_EQ(f.storage->stored.size(), 1u);
    EXPECT_THAT(f.storage->stored[0].path, HasSubstr("/logs/Volvo_EX30_WVWZZZ1KZ0W000002_"));
    EXPECT_EQ(f.manifest(id)["state"], "uploaded");
}

TEST_F(Recovery, aFinishedCaptureWhoseManifestStillSaysRecordingKeepsItsOutcome) {
    const auto id = f.recordTest();
    // A finished record whose manifest was reset to recording with no outcome.
    f.editManifest(id, [](Json& m) {
        m["state"] = "recording";
        m.erase("outcome");
    });
    const std::string captureBytes = bytes(f.scans(id + ".json"));

    startQueue();

    EXPECT_EQ(bytes(f.scans(id + ".json")), captureBytes);
    Json m = f.manifest(id);
    EXPECT_EQ(m["state"], "pending");
    // The outcome comes from the finished capture, which recovery leaves untouched.
    EXPECT_EQ(m["outcome"], "complete");
    EXPECT_TRUE(m["error_message"].is_null());
}

TEST_F(Recovery, leavesAloneWhatItMustNotTouch) {
    struct Case {
        const char* name;
        /// Makes the record and returns whatever must stay alive while recovery runs.
        std::function<std::shared_ptr<void>(const std::string& id)> arrange;
        bool logsFailure;
    };
    // logsFailure separates records skipped silently, such as a held lock or another account's
    // manifest, from those that log a recovery failure.
    const Case cases[] = {
        {"lock held through a second descriptor",
         [&](const std::string& id) -> std::shared_ptr<void> {
             // A second lock descriptor taken in this process makes recovery see the record as in
             // use.
             auto held = FileLock::tryAcquire(f.scans(id + ".lock"));
             EXPECT_TRUE(held);
             // Wrapped as shared_ptr<void> so the lock is held until keep is reset.
             return std::make_shared<std::optional<FileLock>>(std::move(held));
         },
         false},
        {"capture of another account without a manifest",
         [&](const std::string& id) -> std::shared_ptr<void> {
             std::filesystem::remove(f.queueFolder() / (id + ".json"));
             editCapture(id, [](Json& c) { c["owner_email"] = DiagnosticQueueFixture::kOtherEmail; });
             return nullptr;
         },
         true},
        {"own manifest, capture of another account",
         [&](const std::string& id) -> std::shared_ptr<void> {
             editCapture(id, [](Json& c) { c["company_name"] = "Another Garage"; });
             return nullptr;
         },
         true},
        {"manifest of another account",
         [&](const std::string& id) -> std::shared_ptr<void> {
             f.editManifest(id, [](Json& m) { m["owner_email"] = DiagnosticQueueFixture::kOtherEmail; });
             return nullptr;
         },
         false},
        {"capture missing",
         [&](const std::string& id) -> std::shared_ptr<void> {
             std::filesystem::remove(f.scans(id + ".json"));
             return nullptr;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = f.recordAbandoned();
        auto keep = c.arrange(id);
        const std::string captureBytes = bytes(f.scans(id + ".json"));
        const std::string manifestBytes = bytes(f.queueFolder() / (id + ".json"));
        // The failure log line carries only the test id.
        const std::string failure = R"(Could not recover diagnostic attempt {"test_id":")" + id + "\"}";

        startQueue();

        EXPECT_EQ(bytes(f.scans(id + ".json")), captureBytes);
        EXPECT_EQ(bytes(f.queueFolder() / (id + ".json")), manifestBytes);
        EXPECT_EQ(logHas(failure), c.logsFailure);
        // The lock is released again whatever happened.
        keep.reset();
        // Recovery must leave no lock behind, whatever path it took.
        EXPECT_TRUE(FileLock::tryAcquire(f.scans(id + ".lock")));
    }
}

TEST_F(Recovery, skipsTheAttemptThisProcessRecordsAndRecoversTheLockedOneLater) {
    // A journal still open in this process: recovery must skip it, not mark it interrupted.
    const auto live = runSync(f.logger.startTest(Json{{"brand", "Volvo"}}));
    const auto locked = f.recordAbandoned();
    {
        auto held = FileLock::tryAcquire(f.scans(locked + ".lock"));
        ASSERT_TRUE(held);
        startQueue();
        EXPECT_EQ(f.manifest(live->testId())["state"], "recording");
        // Both stay recording while the lock is held.
        EXPECT_EQ(f.manifest(locked)["state"], "recording");
    }
    // Once the held lock is released at the end of the block, the next start recovers that record
    // while the live one stays untouched.
    startQueue();
    EXPECT_EQ(f.manifest(locked)["outcome"], "interrupted");
    EXPECT_EQ(f.manifest(live->testId())["state"], "recording");
    EXPECT_EQ(readDiagnosticJsonObject(f.scans(live->testId() + ".json"))["status"], "recording");
    runSync(live->finish());
    f.logger.finishTest(live);
}

// ---- a recorder killed at random moments ----
//
// The trial runs this binary again as a child that records one attempt with the real journal and
// reports each step on its standard output; the parent kills it with SIGKILL after a random step,
// then recovers everything the children left behind.

namespace {

constexpr const char* kCrashRootVariable = "KELVARA_RECOVERY_CRASH_ROOT";
/// A step after which the recorder stops until it is killed, for a round that must die recording.
constexpr const char* kCrashHoldVariable = "KELVARA_RECOVERY_CRASH_HOLD";
// The DISABLED_ prefix keeps the child out of normal runs; the parent adds
// --gtest_also_run_disabled_tests.
constexpr const char* kCrashChild = "RecoveryCrashChild.DISABLED_recordsUntilKilled";
// A checkpoint falls on every tenth step, so steps 0, 10 and so on up to 50 are saved to the
// capture.
constexpr int kCrashSteps = 60;
/// "B" before the journal exists, "C <id>", one "L <i>" per step, "F" after the finish.
constexpr int kCrashReports = kCrashSteps + 3;

// Blocks on standard input until end of file or an error. _Exit then ends the process without
// destructors or exit handlers, so no journal cleanup runs.
void waitUntilKilled() {
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {}
    std::_Exit(0);
}

// The "@ " prefix separates reports from the test framework's own output. The loop retries partial
// writes and exits with 3 when a write fails.
void report(const std::string& text) {
    const std::string line = "@ " + text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (written <= 0) {
            std::_Exit(3);
        }
        done += static_cast<std::size_t>(written);
    }
}

// lastStep stays -1 when no step was reported, and testId stays empty when the child died before
// reporting it.
struct KilledRecorder {
    std::string testId;
    int lastStep = -1;
    bool finished = false;
};

/// Runs one recorder and kills it `jitter` after it reported `reports` steps.
KilledRecorder recordAndKill(int reports, std::chrono::microseconds jitter) {
    // The child is this same binary, reached through /proc/self/exe and filtered down to the child
    // test.
    ChildProcess child(
        {"/proc/self/exe", std::string("--gtest_filter=") + kCrashChild, "--gtest_also_run_disabled_tests"});
    KilledRecorder run;
    // Records what a report line says and returns whether it was a report, so other output does
    // not count towards reports.
    const auto take = [&run](const std::string& line) {
        if (line.rfind("@ C ", 0) == 0) {
            run.testId = line.substr(4);
        } else if (line.rfind("@ L ", 0) == 0) {
            run.lastStep = std::stoi(line.substr(4));
        } else if (line == "@ F") {
            run.finished = true;
        }
        return line.rfind("@ ", 0) == 0;
    };
    // If the child's output ends early, the loop stops and the kill follows anyway.
    for (int seen = 0; seen < reports;) {
        const auto line = child.readLine();
        if (!line) {
            break;
        }
        seen += take(*line) ? 1 : 0;
    }
    // Not a wait for anything: it moves the kill to a random point of the step under way.
    std::this_thread::sleep_for(jitter);
    ::kill(child.pid(), SIGKILL);
    // The expected status is 128 plus the signal number, so a child that exited on its own fails
    // this check.
    EXPECT_EQ(child.waitForExit(), 128 + SIGKILL) << "the recorder ended before it was killed";
    // Steps it reported before it died count too.
    for (const auto& line : child.readAllLines()) {
        take(line);
    }
    return run;
}

// Absent files stay nullopt, so a before and after comparison also catches a file being created.
struct RecordOnDisk {
    std::optional<std::string> capture;
    std::optional<std::string> manifest;
};

} // namespace

TEST(RecoveryCrashChild, DISABLED_recordsUntilKilled) {
    const char* root = std::getenv(kCrashRootVariable);
    // Without the root variable the test is being run directly, not as a child.
    if (!root) {
        GTEST_SKIP() << "runs only as the child of the recovery crash trial";
    }
    report("B");
    const DiagnosticOwner owner{DiagnosticQueueFixture::kEmail, DiagnosticQueueFixture::kCompany, "Norway"};
    // The journal writes into the parent's support folder, which the root variable names.
    auto journal = runSync(DiagnosticJournal::create(
        "context line", Json{{"brand", "Volvo"}, {"model", "EX30"}, {"vin", "YV1XZK9V0RA000001"}},
        AppIdentity("1.0", "crash"), "test", owner, std::nullopt, std::filesystem::path(root)));
    report("C " + journal->testId());
    const char* hold = std::getenv(kCrashHoldVariable);
    // Without a hold the value is kCrashSteps, which the loop index never reaches, so the child
    // runs to the finish.
    const int holdAfter = hold ? std::atoi(hold) : kCrashSteps;
    for (int i = 0; i < kCrashSteps; ++i) {
        journal->log("line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 37), 'p'));
        journal->event("tick", Json{{"i", i}});
        if (i % 10 == 0) {
            // progress holds the step of the latest checkpoint, which recovery must keep.
            journal->capture()["progress"] = i;
            runSync(journal->checkpoint());
        }
        report("L " + std::to_string(i));
        if (i == holdAfter) {
            waitUntilKilled();
        }
    }
    // F is reported only after finish returns, so a kill between the two still leaves a finished
    // record.
    runSync(journal->finish());
    report("F");
    waitUntilKilled();
}

TEST_F(Recovery, everyAttemptOfAKilledRecorderIsMarkedInterruptedExactlyOnceAndNothingIsLost) {
    ::setenv(kCrashRootVariable, f.support.path().c_str(), 1);
    // The seed comes from the test kit, which allows the random kill moments to be replayed.
    std::mt19937 random(test::testSeed());
    // Any report count from 0 up to all 63, from before the journal exists to after F.
    std::uniform_int_distribution<int> moment(0, kCrashReports);
    std::uniform_int_distribution<int> jitter(0, 3000);
    std::vector<KilledRecorder> runs;
    for (int round = 0; round < 10; ++round) {
        // The first round dies about when the journal starts, the second surely while it records,
        // the last one after its finish.
        const bool held = round == 1;
        // Round 0 kills after "B". Round 1 kills after 32 reports, that is B, C and L 0 to L 29,
        // where the child holds. Round 9 waits for all 63 reports, and the other rounds choose at
        // random.
        const int reports = round == 0 ? 1 : held ? kCrashSteps / 2 + 2 : round == 9 ? kCrashReports : moment(random);
        // The held and final rounds are killed at once, since their children are already waiting.
        const std::chrono::microseconds delay{round == 9 || held ? 0 : jitter(random)};
        if (held) {
            ::setenv(kCrashHoldVariable, std::to_string(kCrashSteps / 2 - 1).c_str(), 1);
        } else {
            ::unsetenv(kCrashHoldVariable);
        }
        SCOPED_TRACE("round " + std::to_string(round) + ", killed " + std::to_string(delay.count()) + " µs after " +
                     std::to_string(reports));
        runs.push_back(recordAndKill(reports, delay));
    }
    ::unsetenv(kCrashRootVariable);
    ::unsetenv(kCrashHoldVariable);
    ASSERT_TRUE(runs.back().finished);
    ASSERT_FALSE(runs[1].finished);

    // Every record the children began, also those killed before they could report their id.
    std::set<std::string> ids;
    // Lock files are used to list the records, including those whose child died before reporting
    // its id.
    for (const auto& entry : std::filesystem::directory_iterator(f.support.path() / "scans")) {
        if (entry.path().extension() == ".lock") {
            ids.insert(entry.path().stem().string());
        }
    }
    const auto onDisk = [&](const std::string& id) {
        RecordOnDisk record;
        if (std::filesystem::exists(f.scans(id + ".json"))) {
            record.capture = readFile(f.scans(id + ".json"));
        }
        if (std::filesystem::exists(f.queueFolder() / (id + ".json"))) {
            record.manifest = readFile(f.queueFolder() / (id + ".json"));
        }
        return record;
    };
    std::map<std::string, RecordOnDisk> before;
    for (const auto& id : ids) {
        before[id] = onDisk(id);
    }

    startQueue();

    std::map<std::string, RecordOnDisk> after;
    int interrupted = 0;
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        const RecordOnDisk& earlier = before[id];
        after[id] = onDisk(id);
        // Killed before its capture existed, so nothing can be recovered.
        if (!earlier.capture) {
            // Killed before its capture existed: nothing to recover from, nothing written.
            EXPECT_EQ(after[id].manifest, earlier.manifest);
            continue;
        }
        Json oldCapture = Json::parse(*earlier.capture);
        // A manifest already pending means the journal finished before the kill.
        const bool finished = earlier.manifest && Json::parse(*earlier.manifest)["state"] == "pending";
        ASSERT_TRUE(after[id].manifest) << "a capture without a manifest gets one";
        Json m = Json::parse(*after[id].manifest);
        EXPECT_EQ(m["state"], "pending");
        EXPECT_EQ(m["test_id"], id);
        if (finished) {
            EXPECT_EQ(after[id].manifest, earlier.manifest) << "a finished record is left alone";
            EXPECT_EQ(after[id].capture, earlier.capture);
        } else if (oldCapture.contains("completedAt")) {
            // Killed inside its finish, after the capture and before the manifest.
            EXPECT_EQ(m["outcome"], "complete");
            EXPECT_EQ(after[id].capture, earlier.capture);
        } else {
            // Neither finished nor complete inside the capture, so this record was cut off while
            // recording.
            ++interrupted;
            EXPECT_EQ(m["outcome"], "interrupted");
            EXPECT_EQ(m["error_message"], kInterrupted);
            Json capture = Json::parse(*after[id].capture);
            EXPECT_EQ(capture["status"], "interrupted");
            EXPECT_EQ(capture["recovered_at"], formatIso8601(f.clock.utcNow()));
            // The last checkpointed progress survives, or is absent in both captures.
            EXPECT_EQ(capture.value("progress", -1), oldCapture.value("progress", -1));
        }
    }
    EXPECT_GE(interrupted, 1) << "the second round dies while recording";

    // No reported line or event was lost, and only a line cut by the kill may be incomplete.
    for (const auto& run : runs) {
        // A child killed before reporting its id has no steps to check.
        if (run.testId.empty()) {
            continue;
        }
        SCOPED_TRACE(run.testId);
        std::set<int> traced;
        std::istringstream trace(readFile(f.scans(run.testId + ".log")));
        for (std::string line; std::getline(trace, line);) {
            if (line.rfind("line ", 0) == 0) {
                // stoi stops at the space after the number, so the padding after it is ignored.
                traced.insert(std::stoi(line.substr(5)));
            }
        }
        std::set<int> ticks;
        const std::string events = readFile(f.scans(run.testId + ".events.jsonl"));
        std::istringstream lines(events);
        std::vector<std::string> all;
        for (std::string line; std::getline(lines, line);) {
            all.push_back(line);
        }
        for (std::size_t i = 0; i < all.size(); ++i) {
            // Parsing without exceptions turns a broken line into a discarded value instead of
            // throwing.
            Json event = Json::parse(all[i], nullptr, false);
            if (event.is_discarded()) {
                // Only the last line may be broken, and only when the file does not end in a
                // newline, that is, when the kill cut that write short.
                EXPECT_TRUE(i + 1 == all.size() && events.back() != '\n') << all[i];
            } else if (event["event"] == "tick") {
                ticks.insert(event["data"]["i"].get<int>());
            }
        }
        // Every step the child reported must appear in both the trace and the events.
        for (int i = 0; i <= run.lastStep; ++i) {
            ASSERT_TRUE(traced.contains(i)) << "trace line " << i << " lost";
            ASSERT_TRUE(ticks.contains(i)) << "event " << i << " lost";
        }
    }

    // A second start changes nothing: each attempt was marked once.
    f.clock.advance(std::chrono::minutes(1));
    // A second start after the clock moves on must leave every file's bytes as they were.
    startQueue();
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        const RecordOnDisk again = onDisk(id);
        EXPECT_EQ(again.capture, after[id].capture);
        EXPECT_EQ(again.manifest, after[id].manifest);
    }
}
