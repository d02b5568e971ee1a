#include "platform/method_channel.h"

#include "kit/run_sync.h"

#include <QCoreApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

using namespace kelvara;
using kelvara::test::runSync;
using kelvara::test::runSyncError;

TEST(MethodChannel, deliversValuesCodedErrorsAndNotImplemented) {
    MethodChannelRegistry registry;
    std::vector<std::string> seen;
    const auto registration = registry.registerHandler("test/echo",
                                                       [&](const MethodCall& call, const MethodReply& reply) {
                                                           seen.push_back(call.method);
                                                           if (call.method == "echo") {
                                                               reply.success(call.argument);
                                                           } else if (call.method == "refuse") {
                                                               reply.error("busy", "Not now.");
                                                           } else {
                                                               reply.notImplemented();
                                                           }
                                                       });
    const MethodChannel channel("test/echo", registry);

    const auto value = runSync(channel.invoke("echo", QVariant::fromValue<qint64>(7)));
    EXPECT_EQ(value.typeId(), QMetaType::LongLong);
    EXPECT_EQ(value.toLongLong(), 7);
    EXPECT_FALSE(runSync(channel.invoke("echo")).isValid());
    EXPECT_EQ(runSyncError(channel.invoke("refuse")), "ChannelError(busy): Not now.");
    try {
        runSync(channel.invoke("refuse"));
        FAIL() << "no error";
    } catch (const ChannelError& error) {
        EXPECT_EQ(error.code(), "busy");
        EXPECT_EQ(error.message(), "Not now.");
    }
    EXPECT_EQ(runSyncError(channel.invoke("other")), "ChannelNotImplemented: test/echo/other");
    EXPECT_EQ(runSyncError(MethodChannel("test/none", registry).invoke("echo")),
              "ChannelNotImplemented: test/none/echo");
    EXPECT_EQ(seen, (std::vector<std::string>{"echo", "echo", "refuse", "refuse", "other"}));
}

TEST(MethodChannel, handlerRunsOnALaterTurnAndOnlyTheFirstAnswerCounts) {
    MethodChannelRegistry registry;
    bool handled = false;
    const auto registration = registry.registerHandler("test/once", [&](const MethodCall&, const MethodReply& reply) {
        handled = true;
        reply.success(1);
        reply.success(2);
        reply.error("late", "Ignored.");
        EXPECT_TRUE(reply.isAnswered());
    });
    auto call = MethodChannel("test/once", registry).invoke("m");
    EXPECT_FALSE(handled) << "the handler never runs inside the caller";
    EXPECT_EQ(runSync(std::move(call)).toInt(), 1);
}

TEST(MethodChannel, aReplyMayComeLaterFromAnotherThread) {
    MethodChannelRegistry registry;
    std::optional<std::thread> worker;
    const auto registration = registry.registerHandler("test/thread", [&](const MethodCall&, const MethodReply& reply) {
        worker.emplace([reply] { reply.success(QString("from a worker")); });
    });
    EXPECT_EQ(runSync(MethodChannel("test/thread", registry).invoke("m")).toString(), "from a worker");
    worker->join();
}

TEST(MethodChannel, anUnansweredCallFailsInsteadOfWaitingForEver) {
    MethodChannelRegistry registry;
    auto registration = registry.registerHandler("test/drop", [](const MethodCall&, const MethodReply&) {});
    EXPECT_EQ(runSyncError(MethodChannel("test/drop", registry).invoke("m")),
              "Bad state: Method channel test/drop: m got no reply.");

    auto queued = MethodChannel("test/drop", registry).invoke("m");
    registration = {};
    EXPECT_EQ(runSyncError(std::move(queued)), "ChannelNotImplemented: test/drop/m")
        << "a call handled after its channel was released";
}

namespace {

QCoro::Task<> awaitCall(MethodChannelRegistry* registry, std::string* failure) {
    try {
        auto invoking = MethodChannel("test/late", *registry).invoke("m");
        co_await std::move(invoking);
        *failure = "answered";
    } catch (const StateError& error) {
        *failure = error.what();
    }
}

} // namespace

// The last call of a window that closes with the program is queued when no event loop runs any
// more: when the application goes, its caller fails instead of waiting for ever (a coroutine left
// waiting would never be freed). Run in a child process, whose application this test ends.
TEST(MethodChannelDeathTest, aCallQueuedWhenTheApplicationEndsFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            MethodChannelRegistry registry;
            const auto registration = registry.registerHandler(
                "test/late", [](const MethodCall&, const MethodReply& r) { r.success(); });
            std::string failure = "still waiting";
            auto waiting = awaitCall(&registry, &failure);
            QCoreApplication::instance()->~QCoreApplication(); // main's application, never used again
            std::cerr << failure << std::endl;
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "Bad state: Method channel test/late: m got no reply.");
}

TEST(MethodChannel, oneHandlerPerChannel) {
    MethodChannelRegistry registry;
    const auto first = registry.registerHandler("test/one",
                                                [](const MethodCall&, const MethodReply& r) { r.success(); });
    EXPECT_THROW((void)registry.registerHandler("test/one", [](const MethodCall&, const MethodReply&) {}), StateError);
}
