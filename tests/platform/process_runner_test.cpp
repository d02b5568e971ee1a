#include "platform/process_runner.h"

#include "kit/run_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using test::runSync;
using test::runSyncError;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ProcessRunner, collectsTheExitCodeAndBothStreams) {
    const auto listed = runSync(runProcess("/bin/ls", {"-d", "/", "/kelvara-missing-folder"}, 10s));
    EXPECT_EQ(listed.exitCode, 2);
    EXPECT_EQ(listed.standardOutput, "/\n");
    EXPECT_THAT(listed.standardError, HasSubstr("kelvara-missing-folder"));

    // Arguments reach the program as they are, with no shell in between.
    const auto echoed = runSync(runProcess("/bin/echo", {"a b", "$HOME", "'c'"}, 10s));
    EXPECT_EQ(echoed.exitCode, 0);
    EXPECT_EQ(echoed.standardOutput, "a b $HOME 'c'\n");
}

TEST(ProcessRunner, keepsOnlyTheFirstPartOfLongOutput) {
    const auto zeros = runSync(runProcess("/usr/bin/head", {"-c", "200000", "/dev/zero"}, 10s));
    EXPECT_EQ(zeros.exitCode, 0);
    EXPECT_EQ(zeros.standardOutput.size(), static_cast<std::size_t>(kProcessOutputLimit));
}

TEST(ProcessRunner, failsClearlyForProgramsThatCannotRunOrDoNotEnd) {
    EXPECT_EQ(runSyncError(runProcess("ls", {}, 10s)),
              "ProcessException: The program ls is not given by its full path");
    EXPECT_THAT(runSyncError(runProcess("/kelvara/missing/program", {}, 10s)),
                StartsWith("ProcessException: The program program could not be started: "));
    EXPECT_THAT(runSyncError(runProcess("/bin/sleep", {"30"}, 50ms)),
                StartsWith("TimeoutException after 0:00:00.050000: The program sleep did not finish"));
}

} // namespace
} // namespace kelvara
