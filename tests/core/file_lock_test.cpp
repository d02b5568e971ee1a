#include "core/append_file.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/file_lock.h"
#include "kit/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kelvara;

TEST(FileLock, secondLockFailsEvenInThisProcessUntilReleased) {
    test::TempDir dir;
    const auto path = dir / "test.lock";
    auto first = FileLock::tryAcquire(path);
    ASSERT_TRUE(first);
    EXPECT_FALSE(FileLock::tryAcquire(path));

    FileLock moved = std::move(*first);
    EXPECT_TRUE(moved.isHeld());
    EXPECT_FALSE(FileLock::tryAcquire(path));

    moved.release();
    EXPECT_FALSE(moved.isHeld());
    auto again = FileLock::tryAcquire(path);
    EXPECT_TRUE(again);
    again.reset();
    EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file is never deleted";
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(FileLock, unopenableLockFileIsAnError) {
    test::TempDir dir;
    EXPECT_ANY_THROW(FileLock::tryAcquire(dir / "missing" / "x.lock"));
}

// Neither a lock file nor an appended journal file may be a planted link to a file elsewhere.
TEST(FileLinks, lockAndAppendFilesRefuseSymbolicLinks) {
    test::TempDir dir;
    test::TempDir elsewhere;
    const auto target = elsewhere / "victim";
    writeFileAtomically(target, "keep");
    std::filesystem::create_symlink(target, dir / "test.lock");
    std::filesystem::create_symlink(target, dir / "trace.log");
    EXPECT_THROW(FileLock::tryAcquire(dir / "test.lock"), FileSystemError);
    EXPECT_THROW(AppendFile(dir / "trace.log", AppendFile::Mode::truncate), FileSystemError);
    EXPECT_EQ(readFile(target), "keep");
}

// A caller that cannot wait asynchronously gets the lock once its holder lets go, and an error
// naming the lock file when the holder keeps it past the limit.
TEST(FileLock, acquiringWithinALimitWaitsForTheHolderAndGivesUpAfterIt) {
    test::TempDir dir;
    const auto path = dir / "test.lock";
    auto held = FileLock::tryAcquire(path);
    ASSERT_TRUE(held);
    try {
        FileLock::acquireWithin(path, std::chrono::milliseconds(20));
        ADD_FAILURE() << "a held lock was acquired";
    } catch (const FileSystemError& error) {
        EXPECT_NE(std::string(error.what()).find("locked by another instance"), std::string::npos) << error.what();
    }

    std::thread holder([&] {
        // The waiter gives up only after a minute: the release lands well within it on a busy machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        held->release();
    });
    const FileLock acquired = FileLock::acquireWithin(path, std::chrono::minutes(1));
    holder.join();
    EXPECT_TRUE(acquired.isHeld());
    EXPECT_FALSE(FileLock::tryAcquire(path));
}
