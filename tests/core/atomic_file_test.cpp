#include "core/atomic_file.h"
#include "core/error.h"
#include "kit/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

using namespace kelvara;
using kelvara::test::TempDir;

namespace {

std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(AtomicFile, replacesContentAndKeepsNoTemporary) {
    TempDir dir;
    const auto file = dir / "capture.json";
    writeFileAtomically(file, "first");
    writeFileAtomically(file, "second, longer");
    EXPECT_EQ(readFile(file), "second, longer");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"capture.json"});
}

TEST(AtomicFile, appliesTheRequestedMode) {
    TempDir dir;
    const auto file = dir / "secret";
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
        writeFileAtomically(target, "data");
        FAIL() << "no error";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.path(), target.string());
        EXPECT_THAT(e.what(), ::testing::HasSubstr("FileSystemException: Cannot rename file"));
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"occupied"});
}

TEST(AtomicFile, missingFolderFailsWithFileSystemError) {
    TempDir dir;
    EXPECT_THROW(writeFileAtomically(dir / "no" / "such" / "file", "x"), FileSystemError);
    EXPECT_THROW(readFile(dir / "absent"), FileSystemError);
}

// A child rewrites one file in a loop and is killed at a random moment: the file must always be
// exactly the old or the new content.
TEST(AtomicFile, survivesKillDuringRewrite) {
    TempDir dir;
    const auto file = dir / "manifest.json";
    const std::string contentA(64 * 1024, 'a');
    const std::string contentB(3 * 1024 + 7, 'b');
    writeFileAtomically(file, contentA);
    std::mt19937 random(12345);
    for (int round = 0; round < 40; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (unsigned i = 0;; ++i) {
                writeFileAtomically(file, i % 2 ? contentA : contentB);
            }
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(200, 5000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string content = readFile(file);
        ASSERT_TRUE(content == contentA || content == contentB) << "torn file of " << content.size() << " bytes";
    }
}
