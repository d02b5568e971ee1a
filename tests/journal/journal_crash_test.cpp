/*
 * Runs this test binary again as a child process and kills it with SIGKILL at a random point while
 * it is journaling, then checks what the dead child left on disk. The parent reads the child's
 * reports through `PipeReader`. It stops after a random number of them, kills the child, and then
 * reads whatever reports are still in the pipe. It then checks four things: every reported
 * iteration must appear in the trace and in the events file; only an unterminated last events line
 * may fail to parse; the capture and the manifest must still parse; and the record's lock must be
 * free again.
 */
#include "core/atomic_file.h"
#include "core/file_lock.h"
#include "journal/diagnostic_journal.h"
#include "journal/diagnostic_manifest.h"
#include "kit/test_seed.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>
#include <sstream>

using namespace kelvara;
using kelvara::test::runSync;

// The crash test runs this binary again as a child that journals a test and reports every line
// it has written through a pipe; the parent kills it with SIGKILL at a random moment.

namespace {

constexpr const char* kRootVariable = "KELVARA_JOURNAL_CRASH_ROOT";
constexpr const char* kPipeVariable = "KELVARA_JOURNAL_CRASH_FD";
constexpr const char* kChildTest = "JournalCrashChild.DISABLED_journalsUntilKilled";

// Loops because `write` may take only part of the line. Any error or zero-byte write ends the
// child at once with status 3, which then fails the parent's `WIFSIGNALED` expectation.
void report(int fd, const std::string& text) {
    const std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = ::write(fd, line.data() + done, line.size() - done);
        if (written <= 0) {
            std::_Exit(3);
        }
        done += static_cast<std::size_t>(written);
    }
}

// A read-modify-write of the manifest. It is run through `withDiagnosticManifest` so that it
// queues behind other changes of the same manifest.
QCoro::Task<> recordProgress(std::filesystem::path manifest, int line) {
    Json content = readDiagnosticJsonObject(manifest);
    content["crash_test_progress"] = line;
    auto written = writeDiagnosticJson(manifest, content);
    co_await std::move(written);
}

/// Reads lines from a pipe; every read has a deadline.
class PipeReader {
public:
    explicit PipeReader(int fd) : m_fd(fd) {}
    /// The next line, or none at the end of the stream or after `deadlineMs` without data.
    std::optional<std::string> next(int deadlineMs = 5000) {
        while (true) {
            const auto newline = m_buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return line;
            }
            pollfd waiting{m_fd, POLLIN, 0};
            if (::poll(&waiting, 1, deadlineMs) <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
            if (got <= 0) {
                return std::nullopt;
            }
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    int m_fd;
    std::string m_buffer;
};

struct ChildRun {
    std::string testId;
    // Stays -1 when no "L" line arrived, so the verification loop checks no iteration.
    int lastReported = -1;
};

// Takes `killAfterLines + 1` reports before killing. With 0, only the "C" line is read, so the
// kill can land before the first iteration is reported.
ChildRun runAndKill(const std::filesystem::path& root, int killAfterLines) {
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t child = ::fork();
    // In the child, the pipe's write end stays open across `execv`, and its number reaches the
    // re-run binary through the environment. Running `/proc/self/exe` gives a fresh process
    // instead of a forked copy of the running test framework.
    if (child == 0) {
        ::close(fds[0]);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
        ::setenv(kRootVariable, root.c_str(), 1);
        ::setenv(kPipeVariable, std::to_string(fds[1]).c_str(), 1);
        const std::string filter = std::string("--gtest_filter=") + kChildTest;
        char* const arguments[] = {const_cast<char*>("services_tests"), const_cast<char*>(filter.c_str()),
                                   const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
        ::execv("/proc/self/exe", arguments);
        // Reached only if `execv` failed.
        std::_Exit(127);
    }
    ::close(fds[1]);
    PipeReader reader(fds[0]);
    ChildRun run;
    int seen = 0;
    while (seen <= killAfterLines) {
        const auto line = reader.next();
        if (!line) {
            break;
        }
        // Any line that is not "C <id>" is taken as "L <n>"; `substr(2)` drops the two-character
        // tag.
        if (line->rfind("C ", 0) == 0) {
            run.testId = line->substr(2);
        } else {
            run.lastReported = std::stoi(line->substr(2));
        }
        ++seen;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Lines the child reported before it died count too.
    while (const auto line = reader.next(100)) {
        if (line->rfind("L ", 0) == 0) {
            run.lastReported = std::stoi(line->substr(2));
        }
    }
    ::close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
    return run;
}

} // namespace

TEST(JournalCrashChild, DISABLED_journalsUntilKilled) {
    const char* root = std::getenv(kRootVariable);
    const char* pipe = std::getenv(kPipeVariable);
    // Without both variables this disabled test does nothing, even when disabled tests are run.
    if (!root || !pipe) {
        GTEST_SKIP() << "runs only as the child of JournalCrashSafety";
    }
    const int fd = std::atoi(pipe);
    const AppIdentity identity("1.0", "crash", "KLV-SESSION-1-00000000000000000000000c");
    auto journal = runSync(DiagnosticJournal::create("context line", Json{{"vin", "YV1XZK9V0RA000001"}}, identity,
                                                     "test", std::nullopt, std::nullopt, std::filesystem::path(root)));
    // Sent before any iteration so that the parent knows the record's file names even if the kill
    // comes early.
    report(fd, "C " + journal->testId());
    for (int i = 0; i < 1'000'000; ++i) {
        // The payload length cycles through 0 to 96 characters, so kills land at varied offsets
        // within lines.
        journal->log("line " + std::to_string(i) + " payload " + std::string(static_cast<std::size_t>(i % 97), 'p'));
        journal->event("tick", Json{{"i", i}});
        if (i % 20 == 0) {
            journal->capture()["progress"] = i;
            // `runSync` waits for each checkpoint and manifest change, so all of iteration `i`'s
            // writes have returned before `i` is reported.
            runSync(journal->checkpoint());
        }
        if (i % 50 == 0) {
            runSync(withDiagnosticManifest<void>(
                journal->manifestFile(), [file = journal->manifestFile(), i] { return recordProgress(file, i); }));
        }
        report(fd, "L " + std::to_string(i));
    }
    std::_Exit(4); // never reached in the test: the parent kills first
}

TEST(JournalCrashSafety, aKilledRecorderLosesNoWrittenLineAndLeavesReadableFiles) {
    std::mt19937 random(test::testSeed());
    // Together with the fixed seed, each round kills after between 0 and 400 reports.
    std::uniform_int_distribution<int> moment(0, 400);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        test::TempDir root;
        const ChildRun run = runAndKill(root.path(), moment(random));
        ASSERT_FALSE(run.testId.empty()) << "the child never created its journal";
        const auto scans = root.path() / "scans";

        std::set<int> traced;
        std::istringstream trace(readFile(scans / (run.testId + ".log")));
        for (std::string line; std::getline(trace, line);) {
            if (line.rfind("line ", 0) == 0) {
                traced.insert(std::stoi(line.substr(5)));
            }
        }
        std::set<int> ticks;
        const std::string events = readFile(scans / (run.testId + ".events.jsonl"));
        std::istringstream eventLines(events);
        std::vector<std::string> all;
        for (std::string line; std::getline(eventLines, line);) {
            all.push_back(line);
        }
        for (std::size_t i = 0; i < all.size(); ++i) {
            // Only the final line of a file that does not end in a newline counts as cut by the
            // kill.
            const bool last = i + 1 == all.size() && events.back() != '\n';
            // Passing `false` for exceptions makes unparseable text yield a discarded value
            // instead of throwing.
            const Json event = Json::parse(all[i], nullptr, false);
            if (event.is_discarded()) {
                EXPECT_TRUE(last) << "only a line cut by the kill may be incomplete: " << all[i];
                continue;
            }
            if (event["event"] == "tick") {
                ticks.insert(event["data"]["i"].get<int>());
            }
        }
        // Every iteration from 0 up to the last reported one must be in both files; a gap fails
        // the round.
        for (int i = 0; i <= run.lastReported; ++i) {
            ASSERT_TRUE(traced.contains(i)) << "trace line " << i << " of " << run.lastReported << " lost";
            ASSERT_TRUE(ticks.contains(i)) << "event " << i << " of " << run.lastReported << " lost";
        }
        const Json capture = readDiagnosticJsonObject(scans / (run.testId + ".json"));
        EXPECT_EQ(capture["test_id"], run.testId);
        const Json manifest = readDiagnosticJsonObject(root.path() / "diagnostic_queue" / (run.testId + ".json"));
        // `finish` never ran, so the record must still read as recording.
        EXPECT_EQ(manifest["state"], "recording");
        // The child's death must have released the record's lock.
        EXPECT_TRUE(FileLock::tryAcquire(scans / (run.testId + ".lock")).has_value());
    }
}
