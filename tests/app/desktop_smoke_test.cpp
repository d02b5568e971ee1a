#include "app/plain_http_front.h"
#include "localcloud/local_identity_service.h"
#include "platform/loopback_server_certificate.h"
#include "core/atomic_file.h"
#include "core/preference_store.h"
#include "kit/temp_dir.h"
#include "kelvara_build_paths.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

namespace kelvara::test {
namespace {

constexpr const char* kEmail = "smoke@workshop.test";
constexpr const char* kPassword = "smoke test 4";

/// The cloud configuration of `identity` with both pools reached through `origin`.
Json configurationThrough(const localcloud::LocalIdentityService& identity, const std::string& origin) {
    Json document = identity.cloudConfiguration();
    auto& plugin = document["auth"]["plugins"]["awsCognitoAuthPlugin"];
    plugin["CognitoUserPool"]["Default"]["Endpoint"] = origin + "/";
    plugin["CredentialsProvider"]["CognitoIdentity"]["Default"]["Endpoint"] = origin + "/";
    return document;
}

bool hasTool(const char* name) {
    return !QStandardPaths::findExecutable(name).isEmpty();
}

// The shipped program in a virtual X server as small as a workshop laptop's screen, signed in
// through its own window against the loopback identity fake, then through each page; the test
// answers the fake's requests while the program runs.
TEST(DesktopSmoke, signsInThroughTheWindowAndOpensEachPage) {
    for (const char* tool : {"xvfb-run", "xdotool", "import"}) {
        if (!hasTool(tool)) {
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
        }
    }
    localcloud::LocalIdentityService identity{loopbackServerCertificate()};
    identity.addUser({.email = kEmail,
                      .password = kPassword,
                      .attributes = {{"email", kEmail}, {"custom:company", "Nordic EV Service Centre"}}});
    PlainHttpFront front(identity.server().port(), identity.server().certificatePem());
    TempDir home;
    const auto deployment = home / "deployment.json";
    writeFileAtomically(deployment,
                        dumpPretty(Json{{"cloudConfiguration", configurationThrough(identity, front.origin())}}));
    // What the user's side of an update's install keeps for the next start, under its key.
    PreferenceStore settings(home / "config" / "Marrowind AI" / "Kelvara Desktop.conf");
    settings.makeFolder();
    settings.setText("software_update_outcome", "The update 0.2.16.18 is installed.");
    const std::filesystem::path screenshot = std::filesystem::path(KELVARA_SCREENSHOT_DIR) / "desktop_smoke.png";
    const std::array<std::string, 3> screens{"reports", "account", "rapid_test"};
    std::filesystem::create_directories(screenshot.parent_path());
    std::filesystem::remove(screenshot);
    for (const auto& screen : screens) {
        std::filesystem::remove(screenshot.parent_path() / ("page_" + screen + ".png"));
    }

    QProcess run;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KELVARA_DEPLOYMENT", QString::fromStdString(deployment.string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString((home / "data").string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
    environment.remove("QT_QPA_PLATFORM");
    run.setProcessEnvironment(environment);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start("xvfb-run",
              {"-a", "-s", "-screen 0 1024x600x24", QString(KELVARA_SOURCE_DIR) + "/tests/app/desktop_smoke.sh",
               KELVARA_DESKTOP_PROGRAM, kEmail, kPassword, QString::fromStdString(screenshot.string())});
    ASSERT_TRUE(run.waitForStarted(10000));
    const bool finished = QTest::qWaitFor([&] { return run.state() == QProcess::NotRunning; }, 120000);
    if (!finished) {
        run.kill();
        run.waitForFinished(5000);
    }
    const std::string output = run.readAll().toStdString();
    ASSERT_TRUE(finished) << output;
    EXPECT_EQ(run.exitCode(), 0) << output;
    EXPECT_NE(output.find("update outcome shown"), std::string::npos) << output;
    EXPECT_EQ(settings.text("software_update_outcome"), "") << "the outcome is shown once";
    EXPECT_NE(output.find("shell shown"), std::string::npos) << output;
    EXPECT_EQ(identity.calls("RespondToAuthChallenge"), 1);
    EXPECT_TRUE(std::filesystem::exists(screenshot));
    // Each page draws something of its own: no two pictures are the same.
    std::array<std::string, 3> pictures;
    for (std::size_t i = 0; i < screens.size(); ++i) {
        EXPECT_NE(output.find("page shown: " + screens[i]), std::string::npos) << output;
        const auto picture = screenshot.parent_path() / ("page_" + screens[i] + ".png");
        ASSERT_TRUE(std::filesystem::exists(picture)) << output;
        pictures[i] = readFile(picture);
    }
    EXPECT_NE(pictures[0], pictures[1]);
    EXPECT_NE(pictures[1], pictures[2]);
    EXPECT_NE(pictures[0], pictures[2]);
}

} // namespace
} // namespace kelvara::test
