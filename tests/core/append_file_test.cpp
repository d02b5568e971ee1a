#include "core/append_file.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "kit/small_filesystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using kelvara::test::SmallFilesystem;

// On a full disk a line longer than the slack of the file's last page is written in part; the part
// must not stay, or the next line runs on from it.
TEST(AppendFileFullDisk, aLineThatDoesNotFitLeavesNoPartAndTheNextLineStartsClean) {
    SmallFilesystem disk;
    if (!disk.available()) {
        GTEST_SKIP() << disk.unavailableReason();
    }
    const std::string first = "{\"event\":\"attempt_started\"}\n";
    const std::string tooLong = "{\"event\":\"trace\",\"data\":\"" + std::string(6000, 'x') + "\"}\n";
    const std::string afterSpaceCameBack = "{\"event\":\"attempt_finished\"}\n";
    AppendFile events(disk / "T.events.jsonl");
    events.append(first);
    disk.fill();

    try {
        events.append(tooLong);
        FAIL() << "the append did not fail";
    } catch (const FileSystemError& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("No space left on device"));
        EXPECT_EQ(error.path(), (disk / "T.events.jsonl").string());
    }
    EXPECT_EQ(readFile(disk / "T.events.jsonl"), first);

    disk.release();
    events.append(afterSpaceCameBack);
    EXPECT_EQ(readFile(disk / "T.events.jsonl"), first + afterSpaceCameBack);
}
