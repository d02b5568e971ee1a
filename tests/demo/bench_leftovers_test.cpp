// What a bench killed with SIGKILL leaves: its temporary folder, with its TLS key. The next bench
// removes the folders of benches that no longer run and nothing else. A user whom the system does
// not let create the namespace reads why and what to do.
#include "core/atomic_file.h"
#include "demo/bench_leftovers.h"
#include "demo/child_process.h"
#include "demo/vehicle_link.h"
#include "kit/temp_dir.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

namespace kelvara {
namespace {

using namespace std::chrono_literals;

pid_t endedProcess() {
    ChildProcess ended({"/bin/true"});
    ended.waitForExit();
    return ended.pid();
}

TEST(BenchLeftovers, theNamesOfABenchCarryItsProcess) {
    EXPECT_EQ(benchOfName("kelvara-bench-4242"), 4242);
    EXPECT_EQ(benchOfName("kelvara-bench-4242-aB3xYz"), 4242);
    for (const char* other : {"kelvara-bench-subnet-10.90", "kelvara-bench-", "kelvara-bench-0", "kelvara-bench-12x",
                              "kelvara-bench--12", "kelvara-test-12", "kelvara-bench-99999999999999999999"}) {
        EXPECT_EQ(benchOfName(other), std::nullopt) << other;
    }
}

TEST(BenchLeftovers, removesOnlyTheFoldersOfBenchesThatNoLongerRun) {
    test::TempDir parent;
    ChildProcess stillRunning({"/bin/sleep", "600"});
    const auto folderOf = [&](pid_t pid, const char* suffix) {
        return parent / ("kelvara-bench-" + std::to_string(pid) + suffix);
    };
    const pid_t ended = endedProcess();
    const auto abandoned = folderOf(ended, "-a1b2c3");
    const auto running = folderOf(stillRunning.pid(), "-d4e5f6");
    const auto own = folderOf(::getpid(), "-g7h8i9");
    const auto fileNotFolder = folderOf(ended, "-file00");
    const auto linkToFolder = folderOf(ended, "-link00");
    const auto linkTarget = parent / "target";
    for (const auto& folder : {abandoned, running, own, linkTarget}) {
        std::filesystem::create_directories(folder / "cloud");
        writeFileAtomically(folder / "key.pem", "-----BEGIN PRIVATE KEY-----", 0600);
    }
    writeFileAtomically(fileNotFolder, "");
    std::filesystem::create_directory_symlink(linkTarget, linkToFolder);
    const auto unrelated = parent / "kelvara-bench-subnet-10.90";
    writeFileAtomically(unrelated, "");

    removeAbandonedBenchFolders(parent.path());

    EXPECT_FALSE(std::filesystem::exists(abandoned)) << "its TLS key goes with it";
    for (const auto& kept : {running, own, fileNotFolder, unrelated, linkTarget / "key.pem"}) {
        EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(linkToFolder));
    stillRunning.terminate(5s);
}

TEST(BenchLeftovers, leavesTheFoldersOfOtherUsersAlone) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    test::TempDir parent;
    const auto othersFolder = parent / ("kelvara-bench-" + std::to_string(endedProcess()) + "-x1y2z3");
    std::filesystem::create_directory(othersFolder);
    ASSERT_EQ(::chown(othersFolder.c_str(), 65534, 65534), 0);
    removeAbandonedBenchFolders(parent.path());
    EXPECT_TRUE(std::filesystem::exists(othersFolder));
}

/// What creating the bench's link says to a user without administrator rights: run as nobody, in a
/// session without a terminal, where sudo (when installed) cannot ask for a password.
std::string linkRefusalForUnprivilegedUser() {
    std::array<int, 2> ends{};
    if (::pipe(ends.data()) != 0) {
        return "no pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        ::setsid();
        std::string text = "created";
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            text = "setuid failed";
        } else {
            try {
                const VehicleLink link;
            } catch (const std::exception& error) {
                text = error.what();
            }
        }
        (void)!::write(ends[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string text;
    std::array<char, 512> buffer{};
    for (ssize_t count = 0; (count = ::read(ends[0], buffer.data(), buffer.size())) > 0;) {
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
    ::close(ends[0]);
    ::waitpid(child, nullptr, 0);
    return text;
}

TEST(BenchLeftovers, aUserWithoutAdministratorRightsReadsWhyTheNamespaceCannotBeMade) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the bench's link as another user";
    }
    const std::string text = linkRefusalForUnprivilegedUser();
    EXPECT_THAT(text,
                testing::HasSubstr("administrator rights are needed for the simulated vehicle's network namespace"));
    EXPECT_THAT(text, testing::AnyOf(testing::HasSubstr("start the bench as root"), testing::HasSubstr("sudo group")));
}

} // namespace
} // namespace kelvara
