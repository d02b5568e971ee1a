// A service the bench starts must not outlive a bench that is killed: SIGKILL runs no destructor,
// so the kernel has to end it. A starter process is killed with SIGKILL and its child is watched;
// this test process adopts the orphan (a subreaper), so it can see it end and reap it.
#include "demo/child_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

namespace kelvara {
namespace {

using namespace std::chrono_literals;

struct Started {
    pid_t starter = -1;
    pid_t child = -1; ///< -1 when the starter could not report it
};

// Starts a starter process whose ChildProcess runs sleep.
Started startStarter(bool endsWithStarter) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        return {};
    }
    Started started;
    started.starter = ::fork();
    if (started.starter == 0) {
        ::close(pipeEnds[0]);
        ChildProcess child(ChildOptions{.argv = {"/bin/sleep", "600"}, .endsWithStarter = endsWithStarter});
        const pid_t pid = child.pid();
        if (::write(pipeEnds[1], &pid, sizeof pid) != sizeof pid) {
            ::_exit(1);
        }
        for (;;) {
            ::pause();
        }
    }
    ::close(pipeEnds[1]);
    if (::read(pipeEnds[0], &started.child, sizeof started.child) != sizeof started.child) {
        started.child = -1;
    }
    ::close(pipeEnds[0]);
    return started;
}

// Whether the adopted `pid` ended within `limit`; reaps it then.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

struct StarterCase {
    const char* name;
    bool endsWithStarter;
};

void PrintTo(const StarterCase& starterCase, std::ostream* out) {
    *out << starterCase.name;
}

class ChildOfKilledStarter : public ::testing::TestWithParam<StarterCase> {};

TEST_P(ChildOfKilledStarter, EndsOnlyWhenAskedTo) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto [starter, child] = startStarter(GetParam().endsWithStarter);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(starter, SIGKILL), 0);
    ASSERT_EQ(::waitpid(starter, nullptr, 0), starter);

    if (GetParam().endsWithStarter) {
        EXPECT_TRUE(endsWithin(child, 10s)) << "the child outlived its killed starter";
    } else {
        // The orphan lives on: a short look suffices, as the signal would have come at once.
        EXPECT_FALSE(endsWithin(child, 200ms));
        ::kill(child, SIGKILL);
        EXPECT_TRUE(endsWithin(child, 10s));
    }
}

INSTANTIATE_TEST_SUITE_P(Starters, ChildOfKilledStarter,
                         ::testing::Values(StarterCase{"EndsWithStarter", true}, StarterCase{"Independent", false}),
                         [](const ::testing::TestParamInfo<StarterCase>& starter) {
                             return std::string(starter.param.name);
                         });

} // namespace
} // namespace kelvara
