#include "host/plain_process.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "kit/temp_dir.h"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace kelvara {
namespace {

using namespace std::chrono_literals;

/// Ignores SIGINT and blocks SIGUSR1 in this process while alive, as a caller of pkexec may.
class CallersSignalState {
public:
    CallersSignalState() {
        m_previousInterrupt = ::signal(SIGINT, SIG_IGN);
        sigset_t blocked;
        ::sigemptyset(&blocked);
        ::sigaddset(&blocked, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &m_previousMask);
    }
    ~CallersSignalState() {
        ::pthread_sigmask(SIG_SETMASK, &m_previousMask, nullptr);
        ::signal(SIGINT, m_previousInterrupt);
    }
    CallersSignalState(const CallersSignalState&) = delete;
    CallersSignalState& operator=(const CallersSignalState&) = delete;

private:
    sighandler_t m_previousInterrupt{};
    sigset_t m_previousMask{};
};

/// The signals 1 to 31 of a signal-set line of /proc/<pid>/status in `status`, as a mask.
unsigned long long standardSignalsIn(const std::string& status, const std::string& line) {
    const auto at = status.find(line);
    if (at == std::string::npos) {
        return ~0ULL;
    }
    return std::stoull(status.substr(at + line.size()), nullptr, 16) & 0x7fffffffULL;
}

// The child of an elevated mode takes nothing of its caller's terminal, streams or signal state:
// it reads /dev/null, writes to this process's pipes, ignores and blocks no signal, and leads a
// session of its own without a terminal.
TEST(PlainProcess, aChildTakesNeitherTheCallersStreamsNorItsSignalState) {
    const CallersSignalState caller;
    std::string handedOn;
    const auto ran = runPlainProcess(
        "/bin/sh",
        {"-c", "echo \"in $(readlink /proc/$$/fd/0)\"; echo \"errors $(readlink /proc/$$/fd/2)\" >&2; "
               "echo \"terminal $(cut -d' ' -f7 /proc/$$/stat)\"; "
               "echo \"group $(cut -d' ' -f5 /proc/$$/stat) session $(cut -d' ' -f6 /proc/$$/stat) of $$\"; "
               // The shell's own mask changes while it starts a command; what it was given is
               // what it hands on through exec.
               "exec grep -E '^Sig(Ign|Blk):' /proc/self/status"},
        PlainProcessOptions{
            .limit = 30s, .captureOutput = true, .onOutput = [&](std::string_view piece) { handedOn.append(piece); }});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exitCode, 0);
    const std::string& output = ran->standardOutput;
    // The real-time signals that the C library keeps for itself are left as they are.
    EXPECT_EQ(standardSignalsIn(output, "SigIgn:"), 0U) << output;
    EXPECT_EQ(standardSignalsIn(output, "SigBlk:"), 0U) << output;
    EXPECT_THAT(output, testing::HasSubstr("in /dev/null\n"));
    EXPECT_THAT(output, testing::HasSubstr("terminal 0\n")) << "no controlling terminal";
    EXPECT_THAT(handedOn, testing::MatchesRegex("errors pipe:\\[[0-9]+\\]\n")) << "standard error reaches a pipe";
    const auto group = output.find("group ");
    ASSERT_NE(group, std::string::npos) << output;
    std::istringstream ids(output.substr(group));
    std::string word;
    std::string groupId;
    std::string sessionId;
    std::string pid;
    ids >> word >> groupId >> word >> sessionId >> word >> pid;
    EXPECT_EQ(groupId, pid) << "the child leads its own process group";
    EXPECT_EQ(sessionId, pid) << "and its own session";
}

/// Whether the process `pid` has ended: gone, or a zombie its new parent has not reaped yet.
bool hasEnded(const std::string& pid) {
    std::string stat;
    try {
        stat = readFile("/proc/" + pid + "/stat");
    } catch (const Error&) {
        return true;
    }
    const auto state = stat.rfind(") ");
    return state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0;
}

// At the limit the child is killed with what it started, so nothing of it runs on as root.
TEST(PlainProcess, aChildThatOutlivesItsLimitEndsWithEverythingItStarted) {
    test::TempDir folder;
    const auto pidFile = folder / "grandchild";
    const auto ran = runPlainProcess(
        "/bin/sh", {"-c", "sleep 600 & echo $! > \"$0.part\" && mv \"$0.part\" \"$0\"; wait", pidFile.string()},
        PlainProcessOptions{.limit = 1s});
    EXPECT_FALSE(ran) << "a child killed at its limit has no result";
    ASSERT_TRUE(std::filesystem::exists(pidFile)) << "the child started its own child within the limit";
    std::string grandchild = readFile(pidFile);
    grandchild.erase(grandchild.find_last_not_of('\n') + 1);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!hasEnded(grandchild) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(hasEnded(grandchild)) << "the child's own child " << grandchild << " still runs";
    if (!hasEnded(grandchild)) {
        ::kill(std::stoi(grandchild), SIGKILL);
    }
}

} // namespace
} // namespace kelvara
