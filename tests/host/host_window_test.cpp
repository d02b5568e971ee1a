#include "host/host_window.h"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

TEST(HostWindowPlacement, theWindowOpensInsideTheAvailableAreaAtMostAtItsDesignSize) {
    struct Case {
        const char* screen;
        QRect available;
        QRect placed;
    };
    const Case cases[] = {
        {"a large screen", QRect(0, 0, 1920, 1080), QRect(10, 10, 1280, 720)},
        {"a screen just large enough", QRect(0, 0, 1300, 740), QRect(10, 10, 1280, 720)},
        {"a 1024 x 600 screen", QRect(0, 0, 1024, 600), QRect(10, 10, 1004, 580)},
        {"a panel on top", QRect(0, 32, 1024, 568), QRect(10, 42, 1004, 548)},
        {"the second screen of two", QRect(1920, 0, 1366, 768), QRect(1930, 10, 1280, 720)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        const QRect placed = HostWindow::placementWithin(c.available);
        EXPECT_EQ(placed, c.placed);
        EXPECT_TRUE(c.available.contains(placed));
    }
}

} // namespace
} // namespace kelvara
