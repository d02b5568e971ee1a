#include "host/elevated_start.h"

#include "core/atomic_file.h"
#include "kelvara_build_paths.h"
#include "kit/child_process.h"
#include "kit/temp_dir.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

extern char** environ;

namespace kelvara {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

/// Variables through which Qt or QML would take code or options from whoever started the program.
const std::vector<std::pair<std::string, std::string>> kQtVariables{
    {"QT_PLUGIN_PATH", "/home/user/plugins"}, {"QT_QPA_PLATFORM_PLUGIN_PATH", "/home/user/plugins/platforms"},
    {"QT_QPA_PLATFORM", "kelvara"},           {"QT_DEBUG_PLUGINS", "1"},
    {"QML2_IMPORT_PATH", "/home/user/qml"},   {"QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox"},
};

// The program started elevated (as root here, or with pkexec's variable where the tests run as a
// user) refuses every command line but its elevated modes, before any Qt application exists.
TEST(ElevatedStart, theProgramRefusesTheWindowAndQtOptionsWhenElevated) {
    test::TempDir folder;
    const auto errors = folder / "errors";
    const std::vector<std::vector<std::string>> commandLines{
        {},
        {"-platformpluginpath", folder.path().string(), "-platform", "kelvara"},
        {"-platform", "offscreen", "--prepare-vehicle-network"},
        {"--install-updates"},
    };
    for (const auto& line : commandLines) {
        SCOPED_TRACE(line.empty() ? "<no arguments>" : line.front());
        std::vector<std::string> argv{KELVARA_DESKTOP_PROGRAM};
        argv.insert(argv.end(), line.begin(), line.end());
        auto environment = kQtVariables;
        if (::geteuid() != 0) {
            environment.emplace_back("PKEXEC_UID", "65534");
        }
        std::filesystem::remove(errors);
        ChildProcess program(ChildOptions{.argv = argv, .environment = environment, .errorFile = errors});
        EXPECT_THAT(program.readAllLines(std::chrono::seconds(30)), ElementsAre("50"));
        EXPECT_EQ(program.waitForExit(std::chrono::seconds(30)), 50);
        EXPECT_THAT(readFile(errors), HasSubstr("Start it as a normal user, not as root and not through pkexec."));
    }
}

/// Puts this process's Qt variables back when the test ends: the test removes them.
class QtEnvironmentKeeper {
public:
    QtEnvironmentKeeper() {
        for (char** entry = environ; *entry; ++entry) {
            const std::string variable(*entry);
            if (variable.rfind("QT", 0) == 0 || variable.rfind("QML", 0) == 0) {
                const auto equals = variable.find('=');
                m_saved.emplace_back(variable.substr(0, equals), variable.substr(equals + 1));
            }
        }
    }
    ~QtEnvironmentKeeper() {
        removeQtEnvironment();
        for (const auto& [name, value] : m_saved) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    QtEnvironmentKeeper(const QtEnvironmentKeeper&) = delete;
    QtEnvironmentKeeper& operator=(const QtEnvironmentKeeper&) = delete;

private:
    std::vector<std::pair<std::string, std::string>> m_saved;
};

TEST(ElevatedStart, noQtVariableReachesAnElevatedMode) {
    const QtEnvironmentKeeper keeper;
    const std::vector<std::vector<std::string>> commandLines{
        {"-platformpluginpath", "/home/user/plugins"},
        {"--check-vehicle-network", "not a GUID"},
        {"--install-update", "relative.deb"},
    };
    const std::vector<int> results{50, 60, 70};
    for (std::size_t i = 0; i < commandLines.size(); ++i) {
        SCOPED_TRACE(commandLines[i].front());
        for (const auto& [name, value] : kQtVariables) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        ::setenv("KELVARA_DEPLOYMENT", "/home/user/deployment.json", 1);
        std::ostringstream out;
        std::ostringstream messages;
        EXPECT_EQ(runElevatedModes(commandLines[i], out, messages), results[i]);
        EXPECT_THAT(out.str(), testing::MatchesRegex("(.*\n)?" + std::to_string(results[i]) + "\n"))
            << "the result code is the last line";
        for (const auto& [name, value] : kQtVariables) {
            EXPECT_EQ(std::getenv(name.c_str()), nullptr) << name;
        }
        EXPECT_NE(std::getenv("KELVARA_DEPLOYMENT"), nullptr) << "only Qt's variables are removed";
        ::unsetenv("KELVARA_DEPLOYMENT");
    }
}

// What a caller set up before pkexec handed the process on is undone: in a child of this test,
// which changes its state as a hostile caller may, each check sets one bit of the exit code.
TEST(ElevatedStart, theInheritedProcessStateIsReset) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::umask(0);
        ::signal(SIGCHLD, SIG_IGN);
        ::signal(SIGTERM, SIG_IGN);
        sigset_t blocked;
        ::sigemptyset(&blocked);
        ::sigaddset(&blocked, SIGUSR1);
        ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
        rlimit fileSize{};
        ::getrlimit(RLIMIT_FSIZE, &fileSize);
        fileSize.rlim_cur = 4096;
        ::setrlimit(RLIMIT_FSIZE, &fileSize);

        resetInheritedProcessState();

        int failed = 0;
        if (::umask(022) != 022) {
            failed |= 1;
        }
        struct sigaction action {};
        ::sigaction(SIGCHLD, nullptr, &action);
        if (action.sa_handler != SIG_DFL) {
            failed |= 2;
        }
        ::sigaction(SIGTERM, nullptr, &action);
        if (action.sa_handler != SIG_DFL) {
            failed |= 4;
        }
        ::sigaction(SIGINT, nullptr, &action);
        if (action.sa_handler != SIG_IGN) {
            failed |= 8; // a terminal's interrupt cannot end a mode half-way
        }
        sigset_t mask;
        ::sigprocmask(SIG_SETMASK, nullptr, &mask);
        if (::sigismember(&mask, SIGUSR1) == 1) {
            failed |= 16;
        }
        ::getrlimit(RLIMIT_FSIZE, &fileSize);
        if (fileSize.rlim_cur != RLIM_INFINITY && fileSize.rlim_cur != fileSize.rlim_max) {
            failed |= 32;
        }
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 mask, 2 SIGCHLD, 4 SIGTERM, 8 SIGINT, 16 blocked, 32 file size";
}

} // namespace
} // namespace kelvara
