/*
 * Tests the channel that joins the app's software-update method calls, the update framework's
 * callbacks and a shared update state. Each Host builds a SoftwareUpdateChannel over its own
 * registry, state, manual clock, log and window, and replaces the installer start with a recorder.
 * RecordingFramework stands in for the framework and records how it is configured, while
 * FeedUpdater runs the real appcast updater against a loopback update server. Tests drive the
 * channel by method name through the registry, or by calling its framework-side methods directly,
 * and then check the replies, the recorded starts, the window's closes and the state snapshot. A
 * granted canShutdown marks the state installing, and activities and checks then meet errors until
 * that state is cleared.
 */
#include "host/software_update_channel.h"

#include "core/atomic_file.h"
#include "kit/capturing_log.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"
#include "platform/update/appcast.h"
#include "platform/update/appcast_updater.h"
#include "platform/update/software_updates.h"
#include "platform/update/update_public_key.h"
#include "platform/update_feed.h"

#include <QElapsedTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <variant>

using namespace kelvara;
using namespace std::chrono_literals;
using kelvara::test::ManualClock;
using kelvara::test::runSync;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

/// Records how the host configures it and keeps the callbacks for the test to call.
class RecordingFramework final : public UpdateFramework {
public:
    // Accepts only the literal "valid-key" and refuses any other text; every key handed over is
    // recorded in both calls and keys.
    bool setEd25519PublicKey(const std::string& base64) override {
        calls.push_back("key");
        keys.push_back(base64);
        return base64 == "valid-key";
    }
    void setAppDetails(const std::string& company, const std::string& name, const std::string& version) override {
        calls.push_back("details " + company + "|" + name + "|" + version);
    }
    void setAppBuildVersion(const std::string& version) override { calls.push_back("build " + version); }
    bool setAppcastUrl(const std::string& url) override {
        calls.push_back("feed " + url);
        return url.rfind("https://", 0) == 0;
    }
    void setLanguage(const std::string& language) override { calls.push_back("language " + language); }
    // Only the registration is recorded; tests reach the same paths through the channel's own
    // canShutdown, requestShutdown and runInstaller.
    void setCanShutdownCallback(CanShutdownCallback) override { calls.push_back("can-shutdown callback"); }
    void setShutdownRequestCallback(ShutdownRequestCallback) override { calls.push_back("shutdown callback"); }
    void setRunInstallerCallback(RunInstallerCallback) override { calls.push_back("installer callback"); }
    void setAutomaticCheckForUpdates(bool automatic) override {
        calls.push_back(std::string("automatic ") + (automatic ? "on" : "off"));
    }
    void init() override { calls.push_back("init"); }
    void checkUpdateWithUi() override { calls.push_back("check with UI"); }
    void checkUpdateWithoutUi() override { calls.push_back("check without UI"); }
    void cleanup() override { calls.push_back("cleanup"); }

    // Every configuration call in the order made, compared element by element by the initialize
    // test.
    std::vector<std::string> calls;
    std::vector<std::string> keys; ///< each key the host handed over
};

// Stands in for the main window: close is Q_INVOKABLE so Qt's meta-object system can call it, and
// closed counts the calls that arrived.
class FakeMainWindow final : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void close() { ++closed; }
    int closed = 0;
};

// Defaults that RecordingFramework accepts: a key it takes and an https feed; tests swap either
// argument to make initialize fail.
SoftwareUpdateSettings testSettings(std::string key = "valid-key",
                                    std::string feed = "https://updates.example.invalid/a.xml") {
    return SoftwareUpdateSettings{.publicKeyBase64 = std::move(key),
                                  .feedUrl = std::move(feed),
                                  .appVersion = "0.2.15+17",
                                  .buildVersion = "0.2.15.17"};
}

// Every recorded installer start must begin with this program, which the channel receives as
// hostExecutable.
constexpr const char* kHostProgram = "/opt/kelvara-desktop/kelvara_desktop";

/// The install of the package at `path` as the updater asks for it.
UpdateInstallRequest requestFor(std::string path) {
    // Only the path varies, so each use tests the channel's path checks alone; the other fields
    // reappear unchanged in the started command.
    return UpdateInstallRequest{.packagePath = std::move(path),
                                .signatureBase64 = "c2lnbmF0dXJl",
                                .packageName = "kelvara-desktop",
                                .version = "0.2.16.18",
                                .architecture = "amd64"};
}

/// A channel over its own registry and state, with a recording installer start.
struct Host {
    // channel is declared last, so registry, state, clock, log and window already exist when its
    // constructor takes their addresses, and it is destroyed before them, which is when the
    // initialize test sees "cleanup" recorded.
    explicit Host(UpdateFramework& framework, SoftwareUpdateSettings settings = testSettings())
        : channel(framework, std::move(settings), &window,
                  SoftwareUpdateChannelOptions{
                      .registry = &registry,
                      .state = &state,
                      .startInstaller =
                          [this](const std::string& program, const std::vector<std::string>& args) {
                              // Records the program followed by its arguments as one command, and
                              // answers with installerStarts as read at call time, so a test can
                              // flip it between two starts.
                              std::vector<std::string> command{program};
                              command.insert(command.end(), args.begin(), args.end());
                              started.push_back(command);
                              return installerStarts;
                          },
                      .clock = &clock,
                      .log = log.sink(),
                      .hostExecutable = kHostProgram}) {}

    /// The reply as text: a value, "error <code>" or "not implemented".
    std::string call(const std::string& method, QVariant argument = {}) {
        // An invalid QVariant, the reply of methods that return nothing, reads as "null", so case
        // tables compare plain strings only.
        try {
            const auto value = runSync(MethodChannel(kSoftwareUpdatesChannel, registry).invoke(method, argument));
            return value.isValid() ? value.toString().toStdString() : "null";
        } catch (const ChannelError& error) {
            return "error " + error.code();
        } catch (const ChannelNotImplemented&) {
            return "not implemented";
        }
    }

    MethodChannelRegistry registry;
    UpdateState state;
    ManualClock clock;
    test::CapturingLog log;
    FakeMainWindow window;
    bool installerStarts = true;
    /// Each start's program and arguments.
    std::vector<std::vector<std::string>> started;
    SoftwareUpdateChannel channel;
};

/// The real updater against a loopback update server, with a scripted prompt and its own
/// download folder.
struct FeedUpdater {
    // downloads and prompt are declared before updater, so both exist when its options are built;
    // tests read the prompt's failures to see why nothing was installed.
    explicit FeedUpdater(const test::UpdateServer& server)
        : updater(AppcastUpdaterOptions{
              .httpClients = makeHttpClientFactory({.extraCaCertificatesPem = {server.server.certificatePem()}}),
              .prompt = prompt,
              .downloadFolder = downloads.path()}) {}

    test::TempDir downloads;
    std::shared_ptr<test::ScriptedPrompt> prompt{std::make_shared<test::ScriptedPrompt>()};
    AppcastUpdater updater;
};

/// One step of a case: a channel method, or one of the framework's callbacks.
struct Step {
    // A channel method name as called, or "<can-shutdown>", "<run-installer>" or
    // "<shutdown-request>", which perform routes to the channel's framework-side methods.
    std::string action;
    QVariant argument{};
    // The expected text in Host::call's form, the integer a callback returned, or "" for a
    // shutdown request.
    std::string reply;
};

std::string perform(Host& host, const Step& step) {
    // Printed as a number, e.g. "1" for a grant and "0" while an activity or unsaved test is open.
    if (step.action == "<can-shutdown>") {
        return std::to_string(host.channel.canShutdown());
    }
    if (step.action == "<run-installer>") {
        // No argument gives an empty path, which the "no installer path" case expects refused with
        // -1.
        const auto path = step.argument.isValid() ? step.argument.toString().toStdString() : std::string();
        return std::to_string(host.channel.runInstaller(requestFor(path)));
    }
    if (step.action == "<shutdown-request>") {
        host.channel.requestShutdown();
        return "";
    }
    return host.call(step.action, step.argument);
}

// endActivity takes whole-number ids, so ids are passed as qint64; QVariant(1) passes too, while
// 2.0, "1", true and no value are refused as invalid_activity.
QVariant int64(qint64 value) {
    return QVariant::fromValue(value);
}

} // namespace

TEST(SoftwareUpdateChannel, edgeCases) {
    struct Case {
        const char* name;
        SoftwareUpdateSettings settings;
        std::vector<Step> steps;
        // The ids still open after the last step, in order.
        std::vector<std::int64_t> openAfter;
        bool installingAfter;
    };
    // In "activity ids", ids 1 to 3 open; ending 2 closes it, ending the unknown 7 still replies
    // null, wrong types are refused, ending 1 leaves {3}, and the next id is 4, never a reused
    // one, so {3, 4} stays open. In "installing, then an installer that is not a package", the
    // grant blocks activities and checks until the .msi is refused with -1, which reopens the
    // state; after a shutdown request, a refused installer leaves it installing.
    const std::vector<Case> cases = {
        {"initialize twice", testSettings(), {{"initialize", {}, "null"}, {"initialize", {}, "null"}}, {}, false},
        {"check before initialize",
         testSettings(),
         {{"check", {}, "error update_busy"},
          {"checkSilently", {}, "error update_busy"},
          {"initialize", {}, "null"},
          {"check", {}, "null"},
          {"checkSilently", {}, "null"}},
         {},
         false},
        {"refused key",
         testSettings("short"),
         {{"initialize", {}, "error invalid_update_key"},
          {"check", {}, "error update_busy"},
          {"initialize", {}, "error invalid_update_key"}},
         {},
         false},
        {"feed not https",
         testSettings("valid-key", "http://updates.example.invalid/a.xml"),
         {{"initialize", {}, "error invalid_update_key"}, {"checkSilently", {}, "error update_busy"}},
         {},
         false},
        {"activity ids",
         testSettings(),
         {{"beginActivity", {}, "1"},
          {"beginActivity", {}, "2"},
          {"beginActivity", {}, "3"},
          {"endActivity", int64(2), "null"},
          {"endActivity", int64(7), "null"},
          {"endActivity", QVariant(2.0), "error invalid_activity"},
          {"endActivity", QVariant("1"), "error invalid_activity"},
          {"endActivity", QVariant(true), "error invalid_activity"},
          {"endActivity", {}, "error invalid_activity"},
          {"endActivity", QVariant(1), "null"},
          {"beginActivity", {}, "4"}},
         {3, 4},
         false},
        {"unsaved test",
         testSettings(),
         {{"initialize", {}, "null"},
          {"setUnsavedTest", QVariant(true), "null"},
          {"check", {}, "error update_busy"},
          {"<can-shutdown>", {}, "0"},
          {"setUnsavedTest", QVariant(false), "null"},
          {"check", {}, "null"},
          {"<can-shutdown>", {}, "1"}},
         {},
         true},
        {"saved-test state is a bool only",
         testSettings(),
         {{"setUnsavedTest", QVariant(1), "error invalid_activity"},
          {"setUnsavedTest", QVariant("true"), "error invalid_activity"},
          {"setUnsavedTest", {}, "error invalid_activity"},
          {"<can-shutdown>", {}, "1"}},
         {},
         true},
        {"open activity",
         testSettings(),
         {{"initialize", {}, "null"},
          {"beginActivity", {}, "1"},
          {"checkSilently", {}, "error update_busy"},
          {"<can-shutdown>", {}, "0"},
          {"endActivity", int64(1), "null"},
          {"checkSilently", {}, "null"}},
         {},
         false},
        {"installing, then an installer that is not a package",
         testSettings(),
         {{"initialize", {}, "null"},
          {"<can-shutdown>", {}, "1"},
          {"beginActivity", {}, "error update_installing"},
          {"check", {}, "error update_busy"},
          {"<run-installer>", QVariant("/tmp/kelvara-update.msi"), "-1"},
          {"beginActivity", {}, "1"}},
         {1},
         false},
        {"upper-case package suffix",
         testSettings(),
         {{"<can-shutdown>", {}, "1"},
          {"<run-installer>", QVariant("/tmp/KELVARA.DEB"), "1"},
          {"beginActivity", {}, "error update_installing"}},
         {},
         true},
        {"suffix alone",
         testSettings(),
         {{"<can-shutdown>", {}, "1"}, {"<run-installer>", QVariant(".deb"), "-1"}, {"beginActivity", {}, "1"}},
         {1},
         false},
        {"no installer path", testSettings(), {{"<can-shutdown>", {}, "1"}, {"<run-installer>", {}, "-1"}}, {}, false},
        {"failed installer after a shutdown request",
         testSettings(),
         {{"<can-shutdown>", {}, "1"},
          {"<shutdown-request>", {}, ""},
          {"<run-installer>", QVariant("/tmp/kelvara.msi"), "-1"},
          {"beginActivity", {}, "error update_installing"}},
         {},
         true},
        {"unknown methods",
         testSettings(),
         {{"restart", {}, "not implemented"}, {"Check", {}, "not implemented"}, {"", {}, "not implemented"}},
         {},
         false},
    };
    // Each case gets a fresh framework and host, so no state carries over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFramework framework;
        Host host(framework, c.settings);
        for (const auto& step : c.steps) {
            EXPECT_EQ(perform(host, step), step.reply) << step.action << " " << step.argument.toString().toStdString();
        }
        // The snapshot is taken only after every step, checking both the open ids and the
        // installing flag.
        const auto state = host.state.snapshot();
        EXPECT_EQ(state.openActivities, c.openAfter);
        EXPECT_EQ(state.installing, c.installingAfter);
    }
}

// A second initialize configures nothing again: key, details, build, feed, language, the three
// callbacks and automatic checks off all come before init, then the two checks, and cleanup is
// recorded only once the Host's scope ends.
TEST(SoftwareUpdateChannel, initializeConfiguresTheFrameworkOnceInOrderAndCleanupEndsIt) {
    RecordingFramework framework;
    {
        Host host(framework);
        EXPECT_EQ(host.call("initialize"), "null");
        EXPECT_EQ(host.call("initialize"), "null");
        EXPECT_EQ(host.call("check"), "null");
        EXPECT_EQ(host.call("checkSilently"), "null");
    }
    EXPECT_THAT(framework.calls, ElementsAre("key", "details Marrowind AI|Kelvara Desktop|0.2.15+17", "build 0.2.15.17",
                                             "feed https://updates.example.invalid/a.xml", "language en",
                                             "can-shutdown callback", "shutdown callback", "installer callback",
                                             "automatic off", "init", "check with UI", "check without UI", "cleanup"));
}

// With the refused key "bad", each error has a fixed user-facing text, and the log explains the
// key's problem without ever containing its value.
TEST(SoftwareUpdateChannel, repliesWithTheDesignedTexts) {
    RecordingFramework framework;
    Host host(framework, testSettings("bad"));
    MethodChannel channel(kSoftwareUpdatesChannel, host.registry);
    const auto text = [&](const char* method, QVariant argument = {}) {
        return test::runSyncError(channel.invoke(method, std::move(argument)));
    };
    EXPECT_EQ(text("initialize"), "ChannelError(invalid_update_key): Software update verification could not start.");
    EXPECT_EQ(text("setUnsavedTest", 0), "ChannelError(invalid_activity): The saved-test state is invalid.");
    EXPECT_EQ(text("endActivity", "x"), "ChannelError(invalid_activity): The activity identifier is invalid.");
    EXPECT_EQ(text("check"),
              "ChannelError(update_busy): Finish the current test or report before checking for updates.");
    // canShutdown grants even without a successful initialize, which puts beginActivity into the
    // installing error.
    ASSERT_EQ(host.channel.canShutdown(), 1);
    EXPECT_EQ(text("beginActivity"),
              "ChannelError(update_installing): Kelvara is preparing an update. Please wait for it to reopen.");
    EXPECT_TRUE(host.log.contains("the update public key is not the Base64 of 32 bytes")) << host.log.joined();
    EXPECT_FALSE(host.log.contains("bad")) << "no key reaches the log";
}

TEST(SoftwareUpdateChannel, startsThePackageInstallerThroughPolkitAndClosesTheWindowOnRequest) {
    RecordingFramework framework;
    Host host(framework);
    ASSERT_EQ(host.channel.canShutdown(), 1);
    EXPECT_EQ(host.channel.runInstaller(requestFor("/tmp/kelvara-update-x/kelvara-update-0.2.16.18.deb")), 1);
    // An absolute .deb path starts the host program with "--await-update-install" and
    // "--install-update", followed by the request's path, signature, name, version and
    // architecture in that order.
    EXPECT_THAT(host.started, ElementsAre(ElementsAre(kHostProgram, "--await-update-install", "--install-update",
                                                      "/tmp/kelvara-update-x/kelvara-update-0.2.16.18.deb",
                                                      "c2lnbmF0dXJl", "kelvara-desktop", "0.2.16.18", "amd64")));
    // Relative paths, a leading dash, a suffix that is not last and a missing dot are each refused
    // with -1, and none of them reaches the recorder.
    for (const char* refused : {"relative/kelvara.deb", "-x.deb", "/tmp/kelvara.deb.exe", "/tmp/kelvaradeb"}) {
        EXPECT_EQ(host.channel.runInstaller(requestFor(refused)), -1) << refused;
    }
    EXPECT_EQ(host.started.size(), 1u);

    // A start that fails answers -1 and clears installing, so activities can open again.
    host.installerStarts = false;
    ASSERT_EQ(host.channel.canShutdown(), 1);
    EXPECT_EQ(host.channel.runInstaller(requestFor("/tmp/kelvara.deb")), -1) << "a start that failed";
    EXPECT_FALSE(host.state.snapshot().installing);

    // The close is not made at once; the test needs two spins of the event loop before the window
    // counts it.
    host.channel.requestShutdown();
    EXPECT_EQ(host.window.closed, 0) << "the close is posted, never made from the framework's thread";
    test::spinEventLoop();
    test::spinEventLoop();
    EXPECT_EQ(host.window.closed, 1);
    EXPECT_TRUE(host.state.snapshot().shutdownRequested);
}

// After a grant with no installer following it, the state stays installing for 120 s of the manual
// clock: at 119 s beginActivity is still refused, and at 120 s it gets id 1.
TEST(SoftwareUpdateChannel, anInstallThatNothingFollowsReopensTheIdleState) {
    RecordingFramework framework;
    Host host(framework);
    ASSERT_EQ(host.channel.canShutdown(), 1);
    test::spinEventLoop();
    host.clock.advance(119s);
    EXPECT_EQ(host.call("beginActivity"), "error update_installing");
    host.clock.advance(1s);
    EXPECT_EQ(host.call("beginActivity"), "1");

    // An installer that started keeps the state installing until the program ends.
    EXPECT_EQ(host.call("endActivity", int64(1)), "null");
    ASSERT_EQ(host.channel.canShutdown(), 1);
    test::spinEventLoop();
    // Once an installer has started, the grant does not expire: ten minutes later the state is
    // still installing.
    EXPECT_EQ(host.channel.runInstaller(requestFor("/tmp/kelvara.deb")), 1);
    host.clock.advance(10min);
    EXPECT_EQ(host.call("beginActivity"), "error update_installing");
}

// A second thread plays the framework and keeps calling canShutdown while the GUI thread opens and
// ends 1500 activities; no grant may ever coincide with an open activity.
TEST(SoftwareUpdateChannel, canShutdownFromAnotherThreadNeverOverlapsAnActivity) {
    RecordingFramework framework;
    Host host(framework);
    std::atomic<bool> done{false};
    std::atomic<int> progress{0};
    std::atomic<int> attempts{0};
    std::atomic<int> installedAt{-1};
    std::atomic<int> installs{0};
    std::atomic<int> overlaps{0};
    std::thread framework_thread([&] {
        // One install per step of the GUI thread, so the test never floods its event loop.
        while (!done.load()) {
            // Waits until the GUI thread has moved past the step of the last install, so each step
            // sees at most one install.
            if (progress.load() == installedAt.load()) {
                std::this_thread::yield();
                continue;
            }
            const int answer = host.channel.canShutdown();
            ++attempts;
            if (answer == 1) {
                ++installs;
                installedAt = progress.load();
                const auto state = host.state.snapshot();
                // A grant counts as an overlap if any activity is open or the state is not marked
                // installing at that moment.
                if (!state.openActivities.empty() || !state.installing) {
                    ++overlaps;
                }
                (void)host.channel.runInstaller(UpdateInstallRequest{});
            }
        }
    });
    int granted = 0;
    int refused = 0;
    for (int i = 0; i < 1500; ++i, ++progress) {
        const auto reply = host.call("beginActivity");
        if (reply == "error update_installing") {
            ++refused;
            continue;
        }
        ++granted;
        EXPECT_EQ(host.call("endActivity", int64(std::stoll(reply))), "null");
        // Every tenth step, waits up to 5 s for two more attempts or for an install at this step,
        // so at least some grants happen.
        if (i % 10 == 0) {
            // Now and then nothing is open while the framework tries, so installs surely happen.
            const int seen = attempts.load();
            QElapsedTimer waited;
            waited.start();
            while (attempts.load() < seen + 2 && installedAt.load() != i && waited.elapsed() < 5000) {
                std::this_thread::yield();
            }
        }
    }
    done = true;
    framework_thread.join();

    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(installs.load(), 0);
    const auto state = host.state.snapshot();
    EXPECT_TRUE(state.openActivities.empty());
    EXPECT_FALSE(state.installing);
    // Ids are given only on grants and count up from 1, so the last id equals the number granted;
    // e.g. 1500 steps with 12 refused give 1488.
    EXPECT_EQ(state.lastActivityId, granted);
    EXPECT_EQ(granted + refused, 1500);
}

TEST(SoftwareUpdateSettings, takeTheFeedFromTheDeploymentAndKeyAndVersionsFromTheBuild) {
    test::TempDir folder;
    const std::string fileKey = test::TestSigningKey().publicKeyBase64();
    writeFileAtomically(folder / "deployment.json",
                        dumpPretty(Json{{"updateFeedUrl", "https://updates.example.invalid/linux/pilot/appcast.xml"},
                                        {"updatePublicKey", fileKey}}));
    const auto deployment = DeploymentSettings::load({.fromEnvironment = folder / "deployment.json"});
    const auto settings = SoftwareUpdateSettings::ofThisBuild(deployment);
    EXPECT_EQ(settings.feedUrl, "https://updates.example.invalid/linux/pilot/appcast.xml");
    // The key comes from the build's updatePublicKey(), not from the deployment file, even when
    // the file names one.
    EXPECT_EQ(settings.publicKeyBase64, updatePublicKey());
    EXPECT_NE(settings.publicKeyBase64, fileKey) << "a deployment file never chooses the update key";
    EXPECT_THAT(settings.appVersion, testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+\\+[0-9]+"));
    EXPECT_EQ(compareBuildVersions(settings.buildVersion, settings.buildVersion), 0);
    EXPECT_EQ(settings.companyName, "Marrowind AI");
    EXPECT_EQ(settings.appName, "Kelvara Desktop");

    // A deployment without updateFeedUrl gives an empty feed.
    const auto missing = SoftwareUpdateSettings::ofThisBuild(DeploymentSettings::fromJson(Json::object()));
    EXPECT_TRUE(missing.feedUrl.empty());
}

// The deployment names the key that signed the server's package, but only the build's key, or one
// this process set before building the settings, may verify it.
TEST(SoftwareUpdateChannel, onlyTheBuildsKeyOrOneThisProcessChoseSignsWhatInstalls) {
    test::TestSigningKey key;
    test::UpdateServer server(key);
    test::TempDir folder;
    writeFileAtomically(folder / "deployment.json", dumpPretty(Json{{"updateFeedUrl", server.feedUrl()},
                                                                    {"updatePublicKey", key.publicKeyBase64()}}));
    const auto deployment = DeploymentSettings::load({.fromEnvironment = folder / "deployment.json"});
    {
        SCOPED_TRACE("the deployment names the package's key");
        FeedUpdater feed(server);
        Host host(feed.updater, SoftwareUpdateSettings::ofThisBuild(deployment));
        const auto initialized = host.call("initialize");
        // A build without a key fails at initialize; with a key, that key differs from the test
        // key, so verification fails and nothing starts.
        if (updatePublicKey().empty()) {
            EXPECT_EQ(initialized, "error invalid_update_key");
        } else {
            EXPECT_EQ(host.call("checkSilently"), "null");
            ASSERT_TRUE(test::waitUntil([&] { return !host.started.empty() || !feed.prompt->failures.empty(); }, 10s));
            EXPECT_THAT(feed.prompt->failures, ElementsAre(HasSubstr("signature does not verify")));
        }
        EXPECT_TRUE(host.started.empty());
    }
    {
        SCOPED_TRACE("this process chose the package's key");
        // The key is set before ofThisBuild and reset right after; the settings keep the chosen
        // key, so the later install verifies and starts once.
        useUpdatePublicKeyInThisProcess(key.publicKeyBase64());
        const auto settings = SoftwareUpdateSettings::ofThisBuild(deployment);
        useUpdatePublicKeyInThisProcess(std::nullopt);
        FeedUpdater feed(server);
        Host host(feed.updater, settings);
        EXPECT_EQ(host.call("initialize"), "null");
        EXPECT_EQ(host.call("checkSilently"), "null");
        ASSERT_TRUE(test::waitUntil([&] { return !host.started.empty() || !feed.prompt->failures.empty(); }, 10s));
        EXPECT_TRUE(feed.prompt->failures.empty()) << feed.prompt->failures.front();
        EXPECT_EQ(host.started.size(), 1u);
    }
}

TEST(SoftwareUpdateChannel, aBuildWithoutAnUpdateKeyHasUpdatesOff) {
    RecordingFramework framework;
    // An empty key turns updates off: initialize fails, checks stay busy, and the log names the
    // missing build setting.
    Host host(framework, testSettings(""));
    EXPECT_EQ(host.call("initialize"), "error invalid_update_key");
    EXPECT_EQ(host.call("check"), "error update_busy");
    EXPECT_TRUE(
        host.log.contains("this build has no update public key (KELVARA_UPDATE_PUBLIC_KEY), so updates are off"))
        << host.log.joined();
}

namespace {

// Spins this thread's event loop in 1 ms steps so posted work, such as the window's close, can
// run, and checks the condition once more after the limit.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition() && elapsed.elapsed() < limit.count()) {
        test::spinEventLoop(1ms);
    }
    return condition();
}

} // namespace

TEST(SoftwareUpdateChannel, aSignedPackageFromTheFeedReachesTheInstallerAndATamperedOneNever) {
    for (const bool tampered : {false, true}) {
        SCOPED_TRACE(tampered ? "tampered" : "signed");
        test::TestSigningKey key;
        test::UpdateServer server(key);
        if (tampered) {
            // Changing the first byte of the package body leaves the feed's signature unchanged,
            // so it no longer verifies.
            server.packageReply.body[0] = 'X';
        }
        FeedUpdater feed(server);
        Host host(feed.updater, testSettings(key.publicKeyBase64(), server.feedUrl()));

        EXPECT_EQ(host.call("initialize"), "null");
        EXPECT_EQ(host.call("checkSilently"), "null");
        ASSERT_TRUE(waitFor([&] { return !host.started.empty() || !feed.prompt->failures.empty(); }));

        if (!tampered) {
            ASSERT_EQ(host.started.size(), 1u);
            // The path is a file under the updater's download folder, and the signature is the
            // feed's own, passed through unchanged.
            EXPECT_THAT(host.started[0],
                        ElementsAre(kHostProgram, "--await-update-install", "--install-update",
                                    testing::StartsWith(feed.downloads.path().string() + "/kelvara-update-"),
                                    server.release.signature, ExpectedPackage::ofThisBuild().name, "0.2.16.18",
                                    ExpectedPackage::ofThisBuild().architecture));
            // A started install is followed by the window closing exactly once.
            EXPECT_TRUE(waitFor([&] { return host.window.closed == 1; }));
            continue;
        }
        EXPECT_TRUE(host.started.empty());
        EXPECT_THAT(feed.prompt->failures, ElementsAre(HasSubstr("signature does not verify")));
        // The refused package leaves nothing installing, so the first activity still gets id 1.
        EXPECT_EQ(host.call("beginActivity"), "1") << "nothing was left installing";
    }
}

#include "software_update_channel_test.moc"
