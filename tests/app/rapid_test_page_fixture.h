#pragma once

#include "app/desktop_fixture.h"
#include "app/desktop_shell.h"
#include "app/rapid_test_page_controller.h"
#include "kit/temp_dir.h"

#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvara::test {

/// A wired, connected adapter with one address (none when `address` is empty).
DiagnosticNetworkInterface wiredAdapter(const std::string& name, const std::string& address,
                                        const std::string& mask = "255.255.255.0");

/// A Volvo profile for EX40 and XC40 on the link-local network; `doip` entries replace the
/// defaults.
Json volvoTestProfile(const Json& doip = Json::object());

/// The main window with the test page over fakes: a small catalogue and profiles in a data folder
/// of its own, an adapter inventory that answers from a script, a registration lookup, the
/// elevated start and the connection resolution that record their calls.
class RapidTestPageFixture : public ::testing::Test {
protected:
    static constexpr int kWaitMs = 10000;
    static constexpr const char* kVin = "YV1XZK9V0P2012345";
    static constexpr const char* kOtherVin = "YV1XZK9V0RA000002";

    RapidTestPageFixture();
    ~RapidTestPageFixture() override;

    /// Writes the profiles, opens the window and waits for its loading to end.
    void open(const std::vector<Json>& profiles = {volvoTestProfile()});

    ShellController& controller() { return m_shell->controller(); }
    RapidTestPageController& page() { return controller().testPage(); }
    const RapidTestPageState& pageState() { return controller().state().testPage; }
    template <typename T>
    T* part(const char* name) {
        auto* found = m_shell->findChild<T*>(name);
        EXPECT_TRUE(found) << name;
        return found;
    }
    QString text(const char* label);
    /// Chooses from a dropdown as the user does (the `activated` signal).
    void choose(const char* dropdown, const QString& item);
    /// Chooses Volvo EX40, its newest year and first variant, and confirms it.
    void chooseVehicleByHand();
    /// Presses Start test and waits until the attempt has ended.
    void runTest();
    /// The first visible top-level dialog with `name`, waited for.
    QWidget* dialog(const char* name);

    DesktopFixture m_desktop;
    TempDir m_data;
    /// Each listing answers one inventory call; the last one answers every later call.
    std::vector<std::vector<DiagnosticNetworkInterface>> m_listings{{wiredAdapter("eth1", "169.254.20.1")}};
    int m_inventoryCalls{0};
    Json m_lookupRecord = Json::object();
    std::optional<std::string> m_lookupFailure{};
    std::vector<std::string> m_lookups{};
    std::vector<std::vector<std::string>> m_elevatedRuns{};
    std::vector<std::string> m_resolvedVins{};
    std::optional<DoipVehicle> m_resolvedVehicle{};
    std::unique_ptr<QWidget> m_window;
    DesktopShell* m_shell{nullptr};
};

} // namespace kelvara::test
