#include "host/host_window.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "kelvara_build_paths.h"
#include "kit/child_process.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"

#include <QStandardPaths>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kelvara {
namespace {

using namespace std::chrono_literals;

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

/// The numbers after the "=" of an xprop line ("_NET_WORKAREA(CARDINAL) = 0, 0, 1300, 740"); none
/// when the property is not set.
std::vector<int> propertyNumbers(const std::string& line) {
    std::vector<int> numbers;
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
        return numbers;
    }
    std::istringstream values(line.substr(equals + 1));
    std::string value;
    while (std::getline(values, value, ',')) {
        numbers.push_back(std::stoi(value));
    }
    return numbers;
}

/// An X server of its own with `size`, and openbox managing it, both ended by their PIDs (the
/// server asked to end first, so that it removes its socket and lock file). The server writes its display
/// number when it accepts clients; the window manager is ready once it names itself on the root
/// and tells the work area.
class ScreenUnderWindowManager {
public:
    explicit ScreenUnderWindowManager(const QSize& size)
        : m_server(ChildOptions{.argv = {tool("Xvfb"), "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                         std::to_string(size.width()) + "x" + std::to_string(size.height()) + "x24"}}) {
        const auto number = m_server.readLine(10s);
        if (!number) {
            throw Error("Xvfb ended before it named its display");
        }
        m_display = ":" + *number;
        m_manager.emplace(ChildOptions{.argv = {tool("openbox"), "--sm-disable"},
                                       .environment = environment(m_home.path()),
                                       .errorFile = m_home / "openbox.err"});
        const auto managed = [this] {
            const auto lines = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
            return !m_manager->running() ||
                   (!lines.empty() && lines.front().find("window id") != std::string::npos && !workArea().isEmpty());
        };
        if (!test::waitUntil(managed, 30s) || !m_manager->running()) {
            const std::string ended = m_manager->running()
                                          ? ""
                                          : " (it ended with " + std::to_string(m_manager->waitForExit()) + ")";
            throw Error("openbox did not start managing " + m_display + ended + ": " +
                        readFile(m_home / "openbox.err"));
        }
    }
    ~ScreenUnderWindowManager() {
        m_manager.reset();
        m_server.terminate(5s);
    }
    ScreenUnderWindowManager(const ScreenUnderWindowManager&) = delete;
    ScreenUnderWindowManager& operator=(const ScreenUnderWindowManager&) = delete;

    static std::string tool(const char* name) { return QStandardPaths::findExecutable(name).toStdString(); }

    /// What a program on this screen gets: its display, and a home of `home`'s.
    std::vector<std::pair<std::string, std::string>> environment(const std::filesystem::path& home = {}) const {
        std::vector<std::pair<std::string, std::string>> variables{{"DISPLAY", m_display}, {"QT_QPA_PLATFORM", "xcb"}};
        if (!home.empty()) {
            for (const char* folder : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
                variables.emplace_back(folder, home.string());
            }
        }
        return variables;
    }

    /// The lines that the X tool `command` prints about this screen.
    std::vector<std::string> run(const std::vector<std::string>& command) const {
        std::vector<std::string> argv{tool(command.front().c_str())};
        argv.insert(argv.end(), command.begin() + 1, command.end());
        ChildProcess program(ChildOptions{.argv = argv, .environment = environment()});
        return program.readAllLines(10s);
    }

    /// The numbers of the property `name` of `window` (an id, or "-root"); none when it is unset.
    std::vector<int> property(const std::string& window, const char* name) const {
        const auto lines = window == "-root" ? run({"xprop", "-root", name}) : run({"xprop", "-id", window, name});
        return lines.empty() ? std::vector<int>() : propertyNumbers(lines.front());
    }

    /// The area of the screen free of panels, as the window manager tells it.
    QRect workArea() const {
        const auto area = property("-root", "_NET_WORKAREA");
        return area.size() >= 4 ? QRect(area[0], area[1], area[2], area[3]) : QRect();
    }

    /// The frame the window manager put around the shown window titled `title`: the window's
    /// place on the screen widened by the frame's extents; none before it is shown and framed.
    std::optional<QRect> frameOf(const std::string& title) const {
        const auto ids = run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
        if (ids.size() != 1) {
            return std::nullopt;
        }
        const auto extents = property(ids.front(), "_NET_FRAME_EXTENTS");
        std::optional<int> x, y, width, height;
        for (const auto& line : run({"xwininfo", "-id", ids.front()})) {
            const auto colon = line.find(':');
            const auto number = [&] { return std::stoi(line.substr(colon + 1)); };
            if (line.find("Absolute upper-left X:") != std::string::npos) {
                x = number();
            } else if (line.find("Absolute upper-left Y:") != std::string::npos) {
                y = number();
            } else if (line.find("  Width:") == 0) {
                width = number();
            } else if (line.find("  Height:") == 0) {
                height = number();
            }
        }
        if (extents.size() != 4 || !x || !y || !width || !height) {
            return std::nullopt;
        }
        return QRect(*x, *y, *width, *height).adjusted(-extents[0], -extents[2], extents[1], extents[3]);
    }

private:
    test::TempDir m_home;
    ChildProcess m_server;
    std::string m_display;
    std::optional<ChildProcess> m_manager;
};

/// A screen of `size` under openbox. Beside a full parallel test run openbox has, rarely, ended at
/// its start with status 1 and nothing on its error output, on a server that had named its display;
/// a fresh server and manager are then started, at most three times in all, and every failure is told.
std::unique_ptr<ScreenUnderWindowManager> startedScreen(const QSize& size) {
    std::string failures;
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            return std::make_unique<ScreenUnderWindowManager>(size);
        } catch (const Error& failure) {
            failures += std::string(failure.what()) + "\n";
        }
    }
    throw Error(failures);
}

// The main window opened under openbox, on screens from a small laptop's to a desktop's, and
// around the heights where the design size fits but its frame does not: the whole frame, title bar
// and borders as openbox reports them, lies inside the area free of panels.
TEST(HostWindowUnderAWindowManager, theWholeFrameOpensInsideTheScreen) {
    for (const char* name : {"Xvfb", "openbox", "xdotool", "xprop", "xwininfo"}) {
        if (ScreenUnderWindowManager::tool(name).empty()) {
            GTEST_SKIP() << name << " is not installed (scripts/install-deps.sh installs it)";
        }
    }
    const QSize screens[] = {{1024, 600}, {1300, 740}, {1300, 747}, {1300, 754}, {1366, 768}, {1920, 1080}};
    for (const QSize& size : screens) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        const auto screen = startedScreen(size);
        const test::TempDir home;
        ChildProcess window(
            ChildOptions{.argv = {KELVARA_HOST_WINDOW_RUNNER}, .environment = screen->environment(home.path())});
        const QRect area = screen->workArea();
        ASSERT_FALSE(area.isEmpty()) << "openbox tells no work area";
        std::optional<QRect> frame;
        const bool inside = test::waitUntil(
            [&] {
                frame = screen->frameOf(HostWindow::kTitle);
                return frame && area.contains(*frame);
            },
            10s);
        EXPECT_TRUE(inside) << "the frame "
                            << (frame ? std::to_string(frame->width()) + "x" + std::to_string(frame->height()) +
                                            " at " + std::to_string(frame->x()) + "," + std::to_string(frame->y())
                                      : std::string("never shown"))
                            << " leaves the work area " << area.width() << "x" << area.height();
    }
}

} // namespace
} // namespace kelvara
