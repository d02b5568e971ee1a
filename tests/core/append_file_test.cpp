#include "core/append_file.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "kit/small_filesystem.h"
#include "kit/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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

// Pieces are one append: the file gets them joined, whatever their number (more than one system
// call takes) and however many of them are empty.
TEST(AppendFilePieces, landAsTheirJoinedText) {
    std::vector<std::string> many;
    for (int i = 0; i < 3000; ++i) {
        many.push_back(i % 7 == 0 ? std::string() : "line " + std::to_string(i) + "\n");
    }
    const std::vector<std::vector<std::string>> cases = {
        {},
        {""},
        {"header\n", "", "context", "\n--- end ---\n"},
        many,
    };
    test::TempDir dir;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        const auto file = dir.path() / ("pieces" + std::to_string(c) + ".log");
        AppendFile out(file, AppendFile::Mode::truncate);
        out.append("before\n");
        const std::vector<std::string_view> pieces(cases[c].begin(), cases[c].end());
        out.append(pieces);
        std::string joined = "before\n";
        for (const std::string& piece : cases[c]) {
            joined += piece;
        }
        EXPECT_EQ(readFile(file), joined);
    }
}

TEST(AppendFileFullDisk, piecesThatDoNotFitLeaveNoPart) {
    SmallFilesystem disk;
    if (!disk.available()) {
        GTEST_SKIP() << disk.unavailableReason();
    }
    const std::string first = "header\n";
    AppendFile trace(disk / "T.log");
    trace.append(first);
    disk.fill();

    const std::string line(100, 'x');
    const std::vector<std::string_view> pieces(2000, line);
    EXPECT_THROW(trace.append(pieces), FileSystemError);
    EXPECT_EQ(readFile(disk / "T.log"), first);
}
