#include "cloud/keychain_token_store.h"
#include "kit/child_process.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"
#include "kit/secret_service.h"
#include "kit/temp_dir.h"

#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace kelvara;
using namespace kelvara::test;

TEST(KeychainTokenStore, fallsBackToAnOwnerOnlyFileWithoutASecretService) {
    // No session bus here, so no secret service can answer (as on the build machines).
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvara-test-bus", 1);
    TempDir dir;
    const auto owned = std::make_shared<KeychainTokenStore>(dir / "account" / "session.json", "Kelvara Desktop tests");
    auto& store = *owned;
    EXPECT_FALSE(runSync(store.load()));
    runSync(store.save({.username = "u", .idToken = "i", .accessToken = "a", .refreshToken = "r"}));
    EXPECT_TRUE(store.usesFile());
    struct stat status {};
    ASSERT_EQ(::stat((dir / "account" / "session.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(runSync(store.load())->refreshToken, "r");
    runSync(store.clear());
    EXPECT_FALSE(runSync(store.load()));
    EXPECT_FALSE(std::filesystem::exists(dir / "account" / "session.json"));
}

TEST(KeychainTokenStore, anOperationKeepsTheStoreAfterItsOwnerLetGo) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvara-test-bus", 1);
    TempDir dir;
    auto owned = std::make_shared<KeychainTokenStore>(dir / "session.json", "Kelvara Desktop tests");
    auto saving = owned->save({.username = "u", .idToken = "i", .accessToken = "a", .refreshToken = "r"});
    owned.reset();
    runSync(std::move(saving));
    EXPECT_TRUE(std::filesystem::exists(dir / "session.json"));
}

// The secret-service tests run this binary again under dbus-run-session: a private session bus
// with a gnome-keyring of its own in a temporary home, so the user's keyring is never touched,
// and the bus ends every process on it when the child ends. The stores' keychain clock moves only
// when the test says so: an answering daemon is waited for, however slow the machine, and a
// stopped one times out the moment the store waits for it.

namespace {

constexpr const char* kChildTest = "KeychainOnPrivateBus.DISABLED_child";
constexpr const char* kNextStartTest = "KeychainOnPrivateBus.DISABLED_nextStart";
constexpr const char* kFolderVariable = "KELVARA_KEYCHAIN_TEST_FOLDER";
constexpr const char* kSkipPrefix = "KELVARA-SKIP: ";
/// How long a step may take on a loaded machine before the test gives up on it; only a hang reaches it.
constexpr auto kDaemonDeadline = std::chrono::seconds(60);
const CognitoStoredTokens kTokens{.username = "u", .idToken = "id-1", .accessToken = "access-1", .refreshToken = "r-1"};

std::string program(const char* name) {
    return QStandardPaths::findExecutable(QString::fromUtf8(name)).toStdString();
}

/// A gnome-keyring secret service on the session bus, its login keyring unlocked; keyrings live
/// under the temporary XDG folders, so a second daemon finds what the first one stored.
class KeyringDaemon {
public:
    KeyringDaemon()
        : m_process(std::make_unique<ChildProcess>(std::vector<std::string>{
              program("gnome-keyring-daemon"), "--foreground", "--unlock", "--components=secrets"})) {
        m_process->write("kelvara-test-keyring");
        m_process->closeInput();
        const auto deadline = std::chrono::steady_clock::now() + kDaemonDeadline;
        while (!(m_ready = secretServiceRegistered()) && std::chrono::steady_clock::now() < deadline) {
            QThread::msleep(20);
        }
    }
    bool ready() const { return m_ready; }
    void stopAnswering() { ::kill(m_process->pid(), SIGSTOP); }
    void resumeAnswering() { ::kill(m_process->pid(), SIGCONT); }
    /// Ends the daemon at once: requests it had not answered are lost with it.
    void kill() {
        ::kill(m_process->pid(), SIGKILL);
        m_process.reset();
    }

private:
    std::unique_ptr<ChildProcess> m_process;
    bool m_ready = false;
};

std::shared_ptr<KeychainTokenStore> storeIn(const std::filesystem::path& folder, Clock& keychainClock) {
    return std::make_shared<KeychainTokenStore>(folder / "session.json", "Kelvara Desktop tests", keychainClock);
}

/// Runs a store operation that the daemon answers.
template <typename T>
T answered(QCoro::Task<T> operation) {
    return runSync(std::move(operation), kDaemonDeadline);
}

/// Runs a store operation while the daemon is stopped: once the store waits for the daemon's
/// answer, the keychain clock passes the time-out.
template <typename T>
T unanswered(QCoro::Task<T> operation, ManualClock& keychainClock) {
    Deferred<T> outcome;
    (void)kelvara::detail::settleFrom(std::move(operation), outcome);
    EXPECT_TRUE(waitUntil([&] { return outcome.isSettled() || keychainClock.sleepers() > 0; }, kDaemonDeadline));
    keychainClock.advance(KeychainTokenStore::kKeychainTimeout);
    return runSync(awaitDeferred(outcome), kDaemonDeadline);
}

/// How many entries the login keyring's file holds, read from its clear header (the keyring's
/// name, times, settings and salt come before the count); 0 while the file is missing or short.
std::uint32_t entriesOnDisk(const std::filesystem::path& dataHome) {
    std::ifstream file(dataHome / "keyrings" / "login.keyring", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const auto u32At = [&](std::size_t at) -> std::optional<std::uint32_t> {
        if (at + 4 > bytes.size()) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
        }
        return value;
    };
    constexpr std::size_t kNameAt = 16 + 4; // the file's magic and its format bytes
    constexpr std::size_t kBetweenNameAndCount = 8 + 8 + 4 + 4 + 4 + 8 + 16;
    const auto nameLength = u32At(kNameAt);
    if (!nameLength || *nameLength == 0xFFFFFFFFu) {
        return 0;
    }
    return u32At(kNameAt + 4 + *nameLength + kBetweenNameAndCount).value_or(0);
}

} // namespace

TEST(KeychainOnPrivateBus, signOutIsDurableAgainstARealSecretService) {
    const std::string runner = program("dbus-run-session");
    if (runner.empty() || program("gnome-keyring-daemon").empty() || program("dbus-send").empty()) {
        GTEST_SKIP() << "dbus-run-session, dbus-send or gnome-keyring-daemon is not installed";
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    ChildProcess child(
        {runner, "--", self, "--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + kChildTest});
    const auto lines = child.readAllLines(4 * kDaemonDeadline);
    const int code = child.waitForExit(kDaemonDeadline);
    std::string output;
    for (const auto& line : lines) {
        if (line.starts_with(kSkipPrefix)) {
            GTEST_SKIP() << line.substr(std::string_view(kSkipPrefix).size());
        }
        output += line + "\n";
    }
    EXPECT_EQ(code, 0) << output;
}

TEST(KeychainOnPrivateBus, DISABLED_child) {
    TempDir dir;
    for (const char* folder : {"home", "data", "config", "run"}) {
        std::filesystem::create_directories(dir / folder);
    }
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    auto keyring = std::make_unique<KeyringDaemon>();
    if (!keyring->ready()) {
        std::printf("%sthe gnome-keyring secret service did not start on a private session bus\n", kSkipPrefix);
        GTEST_SKIP();
    }

    // Tokens go to the secret service, not the file, and sign-out removes them there.
    ManualClock keychainClock;
    const auto account = dir / "account";
    const auto storeHere = [&] { return storeIn(account, keychainClock); };
    answered(storeHere()->save(kTokens));
    EXPECT_FALSE(std::filesystem::exists(account / "session.json"));
    EXPECT_EQ(answered(storeHere()->load())->refreshToken, "r-1");
    answered(storeHere()->clear());
    EXPECT_FALSE(answered(storeHere()->load()));
    EXPECT_FALSE(std::filesystem::exists(storeHere()->staleEntryMarker()));

    // A store that fell back to the file at start (the service did not answer then) still
    // removes the entry at sign-out once the service answers again.
    answered(storeHere()->save(kTokens));
    {
        const auto store = storeHere();
        keyring->stopAnswering();
        EXPECT_FALSE(unanswered(store->load(), keychainClock));
        EXPECT_TRUE(store->usesFile());
        keyring->resumeAnswering();
        answered(store->clear());
    }
    EXPECT_FALSE(answered(storeHere()->load()));
    EXPECT_FALSE(std::filesystem::exists(storeHere()->staleEntryMarker()));

    // The service stops answering at sign-out and is gone before it removed the entry: the
    // entry survives in the keyring. This process's secret-service connection does not outlive
    // the daemon, so a fresh process plays the next start against a new daemon, which reads the
    // keyring from disk: the daemon is killed only once the entry is there.
    {
        const auto store = storeHere();
        answered(store->save(kTokens));
        ASSERT_FALSE(store->usesFile());
    }
    ASSERT_TRUE(waitUntil([&] { return entriesOnDisk(dir / "data") == 1; }, kDaemonDeadline))
        << "the keyring file holds " << entriesOnDisk(dir / "data") << " entries";
    keyring->stopAnswering();
    unanswered(storeHere()->clear(), keychainClock);
    EXPECT_TRUE(std::filesystem::exists(storeHere()->staleEntryMarker()));
    keyring->kill();
    keyring = std::make_unique<KeyringDaemon>();
    ASSERT_TRUE(keyring->ready());
    ::setenv(kFolderVariable, account.c_str(), 1);
    ChildProcess nextStart({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                            std::string("--gtest_filter=") + kNextStartTest});
    std::string output;
    for (const auto& line : nextStart.readAllLines(2 * kDaemonDeadline)) {
        output += line + "\n";
    }
    EXPECT_EQ(nextStart.waitForExit(kDaemonDeadline), 0) << output;
}

TEST(KeychainOnPrivateBus, DISABLED_nextStart) {
    ManualClock keychainClock;
    const std::filesystem::path account = std::getenv(kFolderVariable);
    const auto elsewhere = account.parent_path() / "other-folder"; // the same entry, read without the marker
    const auto survived = answered(storeIn(elsewhere, keychainClock)->load());
    ASSERT_TRUE(survived) << "the entry should have survived the sign-out";
    EXPECT_EQ(survived->refreshToken, "r-1");
    EXPECT_FALSE(answered(storeIn(account, keychainClock)->load()));
    EXPECT_FALSE(answered(storeIn(elsewhere, keychainClock)->load()))
        << "the start should have removed the stale entry";
    EXPECT_FALSE(std::filesystem::exists(storeIn(account, keychainClock)->staleEntryMarker()));

    // A sign-in after that writes a fresh entry, which is restored again.
    answered(storeIn(account, keychainClock)->save(kTokens));
    EXPECT_EQ(answered(storeIn(account, keychainClock)->load())->accessToken, "access-1");
}
