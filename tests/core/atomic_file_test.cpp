/*
 * Tests writing a whole file through a temporary that is renamed over the target, and the clean-up
 * of temporaries left behind by writers that died. The write tests check the content, the mode,
 * the error text and that no temporary survives, including when a forked child is killed in the
 * middle of a loop of writes. The leftover tests plant temporaries tagged with a chosen writer
 * process, may back-date them, and then check which ones removeStaleTemporaries and
 * removeTemporariesOf delete. Each test works in its own TempDir, so directory listings can be
 * compared exactly.
 */
#include "core/atomic_file.h"
#include "core/error.h"
#include "kit/test_seed.h"
#include "kit/interrupted_write.h"
#include "kit/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>

using namespace kelvara;
using kelvara::test::TempDir;

TEST(AtomicFile, replacesContentAndKeepsNoTemporary) {
    TempDir dir;
    const auto file = dir / "capture.json";
    // The second text is longer than the first, so a rewrite that kept the old file's length would
    // show up as a wrong result.
    writeFileAtomically(file, "first");
    writeFileAtomically(file, "second, longer");
    EXPECT_EQ(readFile(file), "second, longer");
    // A listing that holds only the target shows that the temporary was renamed away, not copied
    // and left behind.
    EXPECT_EQ(test::entryNames(dir.path()), std::vector<std::string>{"capture.json"});
}

TEST(AtomicFile, appliesTheRequestedMode) {
    TempDir dir;
    const auto file = dir / "secret";
    // The mode is passed explicitly here, and the check masks st_mode with 0777 so that the
    // file-type bits are ignored.
    writeFileAtomically(file, "x", 0600);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AtomicFile, failedRenameRemovesTheTemporaryAndNamesThePath) {
    TempDir dir;
    const auto target = dir / "occupied";
    std::filesystem::create_directories(target / "child"); // a non-empty folder cannot be renamed over
    try {
        // The temporary is written first and the rename then fails on the folder, so the error has
        // to come from the rename step.
        writeFileAtomically(target, "data");
        FAIL() << "no error";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.path(), target.string());
        EXPECT_THAT(e.what(), ::testing::HasSubstr("FileSystemException: Cannot rename file"));
    }
    // Only the folder remains, so the failed write removed its own temporary before it threw.
    EXPECT_EQ(test::entryNames(dir.path()), std::vector<std::string>{"occupied"});
}

TEST(AtomicFile, missingFolderFailsWithFileSystemError) {
    TempDir dir;
    // A missing parent folder is not created, and reading an absent file throws the same error
    // type.
    EXPECT_THROW(writeFileAtomically(dir / "no" / "such" / "file", "x"), FileSystemError);
    EXPECT_THROW(readFile(dir / "absent"), FileSystemError);
}

// A child rewrites one file in a loop and is killed at a random moment: the file must always be
// exactly the old or the new content.
TEST(AtomicFile, survivesKillDuringRewrite) {
    TempDir dir;
    const auto file = dir / "manifest.json";
    // The two contents differ in both size and byte (65536 'a' versus 3079 'b'), so a torn or
    // partly replaced file can never equal either of them.
    const std::string contentA(64 * 1024, 'a');
    const std::string contentB(3 * 1024 + 7, 'b');
    writeFileAtomically(file, contentA);
    std::mt19937 random(test::testSeed());
    for (int round = 0; round < 40; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never returns; it alternates contents (contentB when i is 0) until SIGKILL
            // ends it, so the kill can land anywhere inside a write.
            for (unsigned i = 0;; ++i) {
                writeFileAtomically(file, i % 2 ? contentA : contentB);
            }
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(200, 5000)(random));
        ::kill(child, SIGKILL);
        // The parent waits for the child before reading, so no write can still be in progress when
        // the file is checked.
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string content = readFile(file);
        ASSERT_TRUE(content == contentA || content == contentB) << "torn file of " << content.size() << " bytes";
    }
}

namespace {

// The leftover is named for target inside folder and tagged with the writer pid, so the clean-up
// decides by whether that process is still alive.
std::filesystem::path plantTemporary(const std::filesystem::path& folder, const std::string& target, pid_t writer) {
    return test::plantInterruptedWrite(folder / target, "left over", writer);
}

// The extra minute keeps the age strictly above kStaleTemporaryAge, so a rounding of timestamps
// cannot leave the file exactly at the limit.
void makeOld(const std::filesystem::path& file) {
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - kStaleTemporaryAge -
                                               std::chrono::minutes(1));
}

// Temporaries are told apart from targets by a leading dot, which no target name in these tests
// has.
bool hasTemporary(const std::filesystem::path& folder) {
    const auto names = test::entryNames(folder);
    return std::any_of(names.begin(), names.end(), [](const std::string& name) { return name.starts_with('.'); });
}

} // namespace

TEST(AtomicFileLeftovers, removesOnlyTemporariesNoLiveWriterUses) {
    struct Case {
        const char* name;
        pid_t writer;
        bool old;
        bool removed;
    };
    const pid_t ended = test::endedProcessId();
    // A dead writer's temporary goes whatever its age; a live writer's survives only while it is
    // younger than kStaleTemporaryAge.
    const Case cases[] = {
        {"writer ended", ended, false, true},
        {"live writer, fresh", ::getpid(), false, false},
        {"live writer, older than any write", ::getpid(), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The target itself must never be touched by the clean-up, whichever way the leftover is
        // judged.
        writeFileAtomically(dir / "pin.json", "kept");
        const auto leftover = plantTemporary(dir.path(), "pin.json", c.writer);
        if (c.old) {
            makeOld(leftover);
        }
        removeStaleTemporaries(dir.path());
        EXPECT_EQ(std::filesystem::exists(leftover), !c.removed);
        EXPECT_EQ(readFile(dir / "pin.json"), "kept");
    }
}

TEST(AtomicFileLeftovers, leavesNamesOfOtherShapesAndLinksAlone) {
    TempDir dir;
    const std::string pid = std::to_string(test::endedProcessId());
    // Each name breaks the temporary shape in one way: no leading dot, a non-numeric pid, no
    // counter, an empty counter, an empty target name, or a pid too large to be a process id.
    const std::vector<std::string> others = {"notes.txt",
                                             "pin.json.tmp-" + pid + "-1",
                                             ".pin.json.tmp-x-1",
                                             ".pin.json.tmp-" + pid,
                                             ".pin.json.tmp-" + pid + "-",
                                             ".tmp-" + pid + "-1",
                                             ".pin.json.tmp-99999999999999999999-1"};
    for (const auto& name : others) {
        writeFileAtomically(dir / name, "someone else's");
    }
    // This link has a valid shape and an ended pid, yet it must survive because it is a link and
    // not a regular file.
    std::filesystem::create_symlink(dir / "notes.txt", dir / (".pin.json.tmp-" + pid + "-2"));
    const auto before = test::entryNames(dir.path());
    removeStaleTemporaries(dir.path());
    EXPECT_EQ(test::entryNames(dir.path()), before);
    // A folder that does not exist counts as having nothing to clean, not as an error.
    EXPECT_NO_THROW(removeStaleTemporaries(dir / "absent"));
}

TEST(AtomicFileLeftovers, removingTheTemporariesOfOneFileSparesOthers) {
    TempDir dir;
    plantTemporary(dir.path(), "tokens.json", ::getpid());
    plantTemporary(dir.path(), "tokens.json", test::endedProcessId());
    const auto other = plantTemporary(dir.path(), "settings.conf", ::getpid());
    // The target's temporaries go even when the writer is this live process, while a live writer's
    // temporary for another file is kept.
    removeTemporariesOf(dir / "tokens.json");
    EXPECT_EQ(test::entryNames(dir.path()), std::vector<std::string>{other.filename().string()});
}

// A writer killed while its temporary exists leaves it behind; the next clean-up removes it.
TEST(AtomicFileLeftovers, aWriterKilledMidWriteLeavesNothingAfterTheCleanUp) {
    TempDir dir;
    const auto file = dir / "manifest.json";
    // At 256 KiB each write takes long enough that the kill has a real chance to land while a
    // temporary exists.
    const std::string content(256 * 1024, 'm');
    writeFileAtomically(file, content);
    bool sawLeftover = false;
    for (int round = 0; round < 200 && !sawLeftover; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                writeFileAtomically(file, content);
            }
        }
        const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The loop busy-waits for up to 5 s until the child's temporary appears, then kills the
        // child at once to catch it in the middle of a write.
        while (!hasTemporary(dir.path()) && std::chrono::steady_clock::now() < giveUpAt) {}
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        sawLeftover = hasTemporary(dir.path());
        // The writer is dead by now, so its leftover counts as stale at any age, and only the
        // target should remain.
        removeStaleTemporaries(dir.path());
        ASSERT_EQ(test::entryNames(dir.path()), std::vector<std::string>{"manifest.json"});
        ASSERT_EQ(readFile(file), content);
    }
    EXPECT_TRUE(sawLeftover) << "no kill landed while a temporary existed";
}
