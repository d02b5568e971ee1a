#include "host/host_window.h"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

TEST(HostWindowPlacement, theWindowOpensInsideTheAvailableAreaAtItsDesignSizeOrMaximized) {
    struct Case {
        const char* screen;
        QRect available;
        QRect placed;
        bool maximized;
    };
    const Case cases[] = {
        {"a large screen", QRect(0, 0, 1920, 1080), QRect(10, 10, 1280, 720), false},
        {"a screen just large enough", QRect(0, 0, 1300, 740), QRect(10, 10, 1280, 720), false},
        {"a screen a pixel too narrow", QRect(0, 0, 1299, 740), QRect(10, 10, 1279, 720), true},
        {"a 1024 x 600 screen", QRect(0, 0, 1024, 600), QRect(10, 10, 1004, 580), true},
        {"a panel on top", QRect(0, 32, 1024, 568), QRect(10, 42, 1004, 548), true},
        {"the second screen of two", QRect(1920, 0, 1366, 768), QRect(1930, 10, 1280, 720), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        const QRect placed = HostWindow::placementWithin(c.available);
        EXPECT_EQ(placed, c.placed);
        EXPECT_TRUE(c.available.contains(placed));
        EXPECT_EQ(HostWindow::opensMaximizedWithin(c.available), c.maximized);
    }
}

} // namespace
} // namespace kelvara
