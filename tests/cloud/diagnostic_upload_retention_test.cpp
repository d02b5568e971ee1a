#include "cloud/diagnostic_queue_fixture.h"
#include "core/utc_time.h"
#include "journal/diagnostic_journal.h"
#include "kit/run_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;

namespace {

class Retention : public ::testing::Test {
protected:
    /// A record as an earlier pass left it: uploaded at `uploadedAt`, created at `createdAt`.
    std::string uploadedRecord(const std::string& createdAt, UtcTime uploadedAt) {
        const auto id = f.recordTest();
        f.editManifest(id, [&](Json& m) {
            m["created_at"] = createdAt;
            m["state"] = "uploaded";
            m["uploaded_at"] = formatIso8601(uploadedAt);
        });
        return id;
    }

    std::uintmax_t listedBytes(const std::string& id) {
        std::uintmax_t total = 0;
        const Json manifest = f.manifest(id);
        for (const auto& name : manifest["files"]) {
            total += std::filesystem::file_size(f.scans(name.get<std::string>()));
        }
        return total;
    }

    /// Grows (sparsely) the trace of `id` so that the records add up to `total` bytes.
    void fillTo(const std::string& id, std::uintmax_t total, const std::vector<std::string>& all) {
        std::uintmax_t others = 0;
        for (const auto& other : all) {
            others += listedBytes(other);
        }
        const auto trace = f.scans(id + ".log");
        std::filesystem::resize_file(trace, std::filesystem::file_size(trace) + (total - others));
    }

    bool removed(const std::string& id) {
        const Json m = f.manifest(id);
        return m.value("local_payload_removed", false) && m["files"].empty() &&
               !std::filesystem::exists(f.scans(id + ".log"));
    }

    DiagnosticQueueFixture f;
};

} // namespace

TEST_F(Retention, sizeLimitIsExceededOnlyAboveExactly256MiB) {
    const auto now = f.clock.utcNow();
    const auto oldest = uploadedRecord("2026-01-01T08:00:00.000Z", now);
    const auto middle = uploadedRecord("2026-01-01T09:00:00.000Z", now);
    const auto newest = uploadedRecord("2026-01-01T10:00:00.000Z", now);
    std::filesystem::resize_file(f.scans(oldest + ".log"), 100ULL << 20);
    std::filesystem::resize_file(f.scans(middle + ".log"), 100ULL << 20);
    fillTo(newest, DiagnosticUploadService::kRetentionBytes, {oldest, middle, newest});
    auto queue = f.makeQueue();

    runSync(queue->cleanupUploaded());
    EXPECT_FALSE(removed(oldest));
    EXPECT_FALSE(removed(middle));

    std::filesystem::resize_file(f.scans(newest + ".log"), std::filesystem::file_size(f.scans(newest + ".log")) + 1);
    runSync(queue->cleanupUploaded());
    EXPECT_TRUE(removed(oldest)); // oldest first, until the total is within the limit
    EXPECT_FALSE(removed(middle));
    EXPECT_FALSE(removed(newest));
}

TEST_F(Retention, uploadedFilesGoAfterThirtyDays) {
    struct Case {
        const char* name;
        std::chrono::microseconds age;
        bool removed;
    };
    const Case cases[] = {
        {"exactly 30 days", 2'592'000'000'000us, true},
        {"one microsecond short", 2'591'999'999'999us, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = uploadedRecord("2026-01-01T08:00:00.000Z", f.clock.utcNow() - c.age);
        runSync(f.makeQueue()->cleanupUploaded());
        EXPECT_EQ(removed(id), c.removed);
    }
}

TEST_F(Retention, keepsWhatIsNotUploadedTheActiveJournalAndUnparseableTimes) {
    const auto old = f.clock.utcNow() - std::chrono::days(60);
    const auto pending = f.recordTest();
    f.editManifest(pending, [&](Json& m) { m["uploaded_at"] = formatIso8601(old); });
    const auto undated = uploadedRecord("2026-01-01T08:00:00.000Z", old);
    f.editManifest(undated, [](Json& m) { m["uploaded_at"] = "last month"; });

    // Finished but still the logger's active journal.
    const auto journal = runSync(f.logger.startTest(Json{{"brand", "Volvo"}}));
    runSync(journal->finish());
    f.editManifest(journal->testId(), [&](Json& m) {
        m["state"] = "uploaded";
        m["uploaded_at"] = formatIso8601(old);
    });

    runSync(f.makeQueue()->cleanupUploaded());
    EXPECT_FALSE(removed(pending));
    EXPECT_FALSE(removed(undated));
    EXPECT_FALSE(removed(journal->testId()));
    f.logger.finishTest(journal);
}

TEST_F(Retention, aListedFileAlreadyGoneIsDroppedAndARefusedNameStopsTheStep) {
    const auto old = f.clock.utcNow() - std::chrono::days(31);
    const auto id = uploadedRecord("2026-01-01T08:00:00.000Z", old);
    std::filesystem::remove(f.scans(id + ".events.jsonl"));
    runSync(f.makeQueue()->cleanupUploaded());
    EXPECT_TRUE(removed(id));

    const auto bad = uploadedRecord("2026-01-01T09:00:00.000Z", old);
    f.editManifest(bad, [](Json& m) { m["files"] = Json::array({"../outside.log"}); });
    EXPECT_EQ(runSyncError(f.makeQueue()->cleanupUploaded()), "FormatException: Invalid diagnostic artifact name.");
}
