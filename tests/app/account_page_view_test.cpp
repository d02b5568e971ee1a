/*
 * Checks the plain helpers behind the account page: when the unsent-diagnostics size warning
 * shows, how the pending-upload line counts logs, the remaining-tests and platform lines, and the
 * order of fallbacks for the support reference.
 */
#include "app/account_page_view.h"

#include <gtest/gtest.h>

namespace kelvara::test {
namespace {

// 268'435'456 bytes is 256 × 1024 × 1024; that exact size shows no warning, so only a larger size
// does.
TEST(AccountPageView, theSizeWarningStartsOneByteAbove256MiB) {
    EXPECT_FALSE(showsUnsentSizeWarning(0));
    EXPECT_FALSE(showsUnsentSizeWarning(268'435'456));
    EXPECT_TRUE(showsUnsentSizeWarning(268'435'457));
}

TEST(AccountPageView, pendingLinesCountLogsWithTheirPlural) {
    struct Case {
        int count;
        const char* line;
    };
    // Zero has its own sentence, and only a count of one drops the plural.
    const Case cases[] = {{0, "No diagnostics waiting to upload."},
                          {1, "1 diagnostic log waiting to upload."},
                          {2, "2 diagnostic logs waiting to upload."},
                          {3, "3 diagnostic logs waiting to upload."}};
    for (const auto& c : cases) {
        EXPECT_EQ(pendingUploadLine(c.count), c.line);
    }
}

TEST(AccountPageView, linesOfTheAccountAndSupportPanels) {
    EXPECT_EQ(remainingTestsLine(std::nullopt), "Remaining tests: unavailable");
    EXPECT_EQ(remainingTestsLine(0), "Remaining tests: 0");
    EXPECT_EQ(remainingTestsLine(12), "Remaining tests: 12");
    EXPECT_EQ(supportPlatformLine(), "Desktop \u00B7 Linux \u00B7 DoIP");
}

TEST(AccountPageView, theSupportReferenceIsTheSentOneThenTheTestsThenTheQueues) {
    // Each reference is used only when all earlier ones are absent; with none of them the result
    // is empty.
    EXPECT_EQ(supportReferenceFor("sent", "current", "queued"), "sent");
    EXPECT_EQ(supportReferenceFor(std::nullopt, "current", "queued"), "current");
    EXPECT_EQ(supportReferenceFor(std::nullopt, std::nullopt, "queued"), "queued");
    EXPECT_EQ(supportReferenceFor(std::nullopt, std::nullopt, std::nullopt), "");
}

} // namespace
} // namespace kelvara::test
