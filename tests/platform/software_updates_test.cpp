#include "platform/update/software_updates.h"
#include "core/preference_store.h"

#include "kit/capturing_log.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"
#include "kit/small_filesystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

using namespace kelvara;
using namespace std::chrono_literals;
using kelvara::test::CapturingLog;
using kelvara::test::ManualClock;
using kelvara::test::runSync;
using kelvara::test::runSyncError;

namespace {

/// A preference store that has stored the value by the time it is asked.
QCoro::Task<> savedAtOnce() {
    co_return;
}

/// The host's side of the channel, scripted per method: replies null unless told otherwise, and
/// hands out activity ids 1, 2, 3 …
class FakeUpdateHost {
public:
    using Answer = std::function<void(const MethodCall&, const MethodReply&)>;

    FakeUpdateHost()
        : m_registration(registry.registerHandler(kSoftwareUpdatesChannel,
                                                  [this](const MethodCall& call, const MethodReply& reply) {
                                                      calls.push_back(call.method + describe(call.argument));
                                                      const auto answer = answers.find(call.method);
                                                      if (answer != answers.end()) {
                                                          answer->second(call, reply);
                                                      } else if (call.method == "beginActivity") {
                                                          reply.success(QVariant::fromValue<qint64>(++m_lastId));
                                                      } else {
                                                          reply.success();
                                                      }
                                                  })) {}

    static Answer refuse(std::string code) {
        return [code](const MethodCall&, const MethodReply& reply) { reply.error(code, "Refused."); };
    }

    /// The calls of one method name.
    int count(const std::string& method) const {
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
            return call == method || call.rfind(method + "(", 0) == 0;
        }));
    }

    MethodChannelRegistry registry;
    std::map<std::string, Answer> answers;
    std::vector<std::string> calls;

private:
    static std::string describe(const QVariant& argument) {
        return argument.isValid() ? "(" + argument.toString().toStdString() + ")" : "";
    }
    std::int64_t m_lastId = 0;
    MethodChannelRegistry::Registration m_registration;
};

struct Client {
    explicit Client(FakeUpdateHost& host, std::optional<bool> preference = std::nullopt)
        : stored(preference), updates(SoftwareUpdatesOptions{.registry = &host.registry,
                                                             .clock = &clock,
                                                             .readAutomatic = [this] { return stored; },
                                                             .writeAutomatic =
                                                                 [this](bool value) {
                                                                     stored = value;
                                                                     return savedAtOnce();
                                                                 },
                                                             .log = log.sink()}) {
        QObject::connect(&updates, &SoftwareUpdates::changed, [this] { ++notifications; });
    }

    /// Moves the clock and lets every reply that follows run.
    void advance(std::chrono::microseconds step) {
        clock.advance(step);
        for (int i = 0; i < 20; ++i) {
            test::spinEventLoop();
        }
    }

    ManualClock clock;
    CapturingLog log;
    std::optional<bool> stored;
    SoftwareUpdates updates;
    int notifications = 0;
};

/// An operation that runs until the test finishes it.
struct HeldOperation {
    Deferred<int> finish;
    std::function<QCoro::Task<int>()> operation() {
        return [finish = finish]() -> QCoro::Task<int> { return awaitValue(finish); };
    }
    static QCoro::Task<int> awaitValue(Deferred<int> value) { co_return co_await value; }
};

QCoro::Task<int> answer42() {
    co_return 42;
}

QCoro::Task<> markRan(bool* ran) {
    *ran = true;
    co_return;
}

QCoro::Task<int> failReport() {
    throw StateError("Report submission failed.");
    co_return 0;
}

} // namespace

TEST(SoftwareUpdates, withoutTheHostsServiceActionsRunUnguardedAndTheNextCheckRetries) {
    FakeUpdateHost host;
    host.answers["initialize"] = FakeUpdateHost::refuse("invalid_update_key");
    Client client(host);

    runSync(client.updates.initialize());
    EXPECT_FALSE(client.updates.initialized());
    EXPECT_EQ(client.updates.message(), SoftwareUpdates::kUnavailableText);
    EXPECT_EQ(client.notifications, 1);
    EXPECT_EQ(runSync(client.updates.protect<int>(answer42)), 42);
    runSync(client.updates.setUnsavedTest(true));
    EXPECT_EQ(host.calls, std::vector<std::string>{"initialize"}) << "no token, no saved-test state";
    EXPECT_EQ(client.clock.sleepers(), 0u) << "no automatic check";

    host.answers.erase("initialize");
    runSync(client.updates.check());
    EXPECT_TRUE(client.updates.initialized());
    EXPECT_EQ(host.calls, (std::vector<std::string>{"initialize", "initialize", "check"}));
    EXPECT_EQ(client.updates.message(), std::nullopt) << "an accepted check clears the message";
}

TEST(SoftwareUpdates, aRefusedSilentCheckShowsNothingAndARefusedInteractiveOneDoes) {
    FakeUpdateHost host;
    Client client(host);
    runSync(client.updates.initialize());
    host.answers["check"] = FakeUpdateHost::refuse("update_busy");
    host.answers["checkSilently"] = FakeUpdateHost::refuse("update_busy");

    runSync(client.updates.check(true));
    EXPECT_EQ(client.updates.message(), std::nullopt);
    runSync(client.updates.check(false));
    EXPECT_EQ(client.updates.message(), SoftwareUpdates::kCheckRefusedText);
    EXPECT_EQ(client.notifications, 3);
}

TEST(SoftwareUpdates, firstCheckAfterThirtySecondsThenHourly) {
    FakeUpdateHost host;
    Client client(host);
    runSync(client.updates.initialize());
    client.advance(29s);
    EXPECT_EQ(host.count("checkSilently"), 0);
    client.advance(1s);
    EXPECT_EQ(host.count("checkSilently"), 1);
    client.advance(3599s);
    EXPECT_EQ(host.count("checkSilently"), 1);
    client.advance(1s);
    EXPECT_EQ(host.count("checkSilently"), 2);
    EXPECT_EQ(host.count("check"), 0);
}

TEST(SoftwareUpdates, aDueCheckIsSkippedDuringATestAndFollowsFiveSecondsAfterIt) {
    FakeUpdateHost host;
    Client client(host);
    runSync(client.updates.initialize());
    HeldOperation test;
    auto running = client.updates.protect<int>(test.operation());
    client.advance(0s);
    EXPECT_EQ(client.updates.activeOperations(), 1);

    client.advance(30s);
    EXPECT_EQ(host.count("checkSilently"), 0) << "skipped while the test runs";
    client.advance(3599s);
    EXPECT_EQ(host.count("checkSilently"), 0);

    test.finish.resolve(7);
    EXPECT_EQ(runSync(std::move(running)), 7);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"initialize", "beginActivity", "endActivity(1)"}));
    client.advance(4s);
    EXPECT_EQ(host.count("checkSilently"), 0);
    client.advance(1s);
    EXPECT_EQ(host.count("checkSilently"), 1) << "no check succeeded in the last hour";

    // Right after a check, the end of an operation schedules nothing sooner than the hour.
    EXPECT_EQ(runSync(client.updates.protect<int>(answer42)), 42);
    client.advance(3599s);
    EXPECT_EQ(host.count("checkSilently"), 1);
    client.advance(1s);
    EXPECT_EQ(host.count("checkSilently"), 2);
}

TEST(SoftwareUpdates, overlappingOperationsScheduleTheCheckOnlyWhenTheLastEnds) {
    FakeUpdateHost host;
    Client client(host);
    runSync(client.updates.initialize());
    HeldOperation first;
    HeldOperation second;
    auto a = client.updates.protect<int>(first.operation());
    auto b = client.updates.protect<int>(second.operation());
    client.advance(0s);
    EXPECT_EQ(client.updates.activeOperations(), 2);

    first.finish.resolve(1);
    EXPECT_EQ(runSync(std::move(a)), 1);
    client.advance(30s);
    EXPECT_EQ(host.count("checkSilently"), 0) << "the first check is skipped while the second runs";
    second.finish.resolve(2);
    EXPECT_EQ(runSync(std::move(b)), 2);
    client.advance(5s);
    EXPECT_EQ(host.count("checkSilently"), 1);
    EXPECT_EQ(host.count("endActivity"), 2);
}

TEST(SoftwareUpdates, activityRefusalsFailTheActionBeforeItStarts) {
    struct Case {
        const char* name;
        FakeUpdateHost::Answer beginActivity;
        const char* error;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"token 0",
         [](const MethodCall&, const MethodReply& r) { r.success(QVariant::fromValue<qint64>(0)); },
         "Bad state: The application is preparing an update. Please wait for it to reopen.",
         {"initialize", "beginActivity", "endActivity(0)"}},
        {"no token",
         [](const MethodCall&, const MethodReply& r) { r.success(); },
         "Bad state: The application is preparing an update. Please wait for it to reopen.",
         {"initialize", "beginActivity"}},
        {"installing",
         FakeUpdateHost::refuse("update_installing"),
         "Bad state: The application is preparing an update. Please wait for it to reopen.",
         {"initialize", "beginActivity"}},
        {"other refusal",
         FakeUpdateHost::refuse("update_busy"),
         "ChannelError(update_busy): Refused.",
         {"initialize", "beginActivity"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUpdateHost host;
        host.answers["beginActivity"] = c.beginActivity;
        Client client(host);
        runSync(client.updates.initialize());
        bool ran = false;
        const auto error = runSyncError(client.updates.protect<void>([&ran] { return markRan(&ran); }));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(ran);
        EXPECT_EQ(host.calls, c.calls);
        EXPECT_EQ(client.updates.activeOperations(), 0);
    }
}

TEST(SoftwareUpdates, aFailedEndActivityNeverReplacesTheOperationsOutcome) {
    FakeUpdateHost host;
    host.answers["endActivity"] = FakeUpdateHost::refuse("invalid_activity");
    Client client(host);
    runSync(client.updates.initialize());

    EXPECT_EQ(runSync(client.updates.protect<int>(answer42)), 42);
    EXPECT_TRUE(client.log.contains("Ending update activity 1 failed: ChannelError(invalid_activity)"))
        << client.log.joined();
    const auto error = runSyncError(client.updates.protect<int>(failReport));
    EXPECT_EQ(error, "Bad state: Report submission failed.");
    EXPECT_EQ(client.updates.activeOperations(), 0);
}

TEST(SoftwareUpdates, theAutomaticSwitchCancelsOrSchedulesTheNextCheck) {
    FakeUpdateHost host;
    Client client(host);
    runSync(client.updates.initialize());
    runSync(client.updates.setAutomatic(false));
    EXPECT_EQ(client.stored, false);
    EXPECT_FALSE(client.updates.automatic());
    client.advance(2h);
    EXPECT_EQ(host.count("checkSilently"), 0);

    runSync(client.updates.setAutomatic(true));
    EXPECT_EQ(client.stored, true);
    client.advance(5s);
    EXPECT_EQ(host.count("checkSilently"), 1);
    EXPECT_EQ(client.notifications, 4);
}

TEST(SoftwareUpdates, aSwitchThatCannotBeSavedChangesNothingAndSaysWhy) {
    test::SmallFilesystem disk;
    if (!disk.available()) {
        GTEST_SKIP() << disk.unavailableReason();
    }
    PreferenceStore preferences(disk / "settings.conf");
    preferences.setFlag(SoftwareUpdates::kAutomaticPreference, true);
    FakeUpdateHost host;
    ManualClock clock;
    CapturingLog log;
    SoftwareUpdates updates(SoftwareUpdatesOptions{
        .registry = &host.registry,
        .clock = &clock,
        .readAutomatic = [&preferences] { return preferences.flag(SoftwareUpdates::kAutomaticPreference); },
        .writeAutomatic =
            [&preferences](bool value) {
                return preferences.setFlagInBackground(SoftwareUpdates::kAutomaticPreference, value);
            },
        .log = log.sink()});
    runSync(updates.initialize());
    disk.fill();

    runSync(updates.setAutomatic(false));
    EXPECT_TRUE(updates.automatic());
    EXPECT_EQ(updates.message(), std::string(SoftwareUpdates::kNotSavedText));
    EXPECT_EQ(preferences.flag(SoftwareUpdates::kAutomaticPreference), true);
    EXPECT_TRUE(log.contains("Update preference not saved: FileSystemException")) << log.joined();

    disk.release();
    runSync(updates.setAutomatic(false));
    EXPECT_FALSE(updates.automatic());
    EXPECT_FALSE(updates.message());
    EXPECT_EQ(preferences.flag(SoftwareUpdates::kAutomaticPreference), false);
}

TEST(SoftwareUpdates, aStoredPreferenceOffMeansNoAutomaticChecks) {
    FakeUpdateHost host;
    Client client(host, false);
    runSync(client.updates.initialize());
    EXPECT_FALSE(client.updates.automatic());
    client.advance(2h);
    EXPECT_EQ(host.count("checkSilently"), 0);
    runSync(client.updates.setUnsavedTest(true));
    EXPECT_EQ(host.calls.back(), "setUnsavedTest(true)");
}
