#include "platform/update/appcast_updater.h"

#include "kit/capturing_log.h"
#include "kit/run_sync.h"
#include "kit/thrown_text.h"
#include "kit/temp_dir.h"
#include "platform/update_feed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace kelvara;
using namespace std::chrono_literals;
using kelvara::test::runSync;
using kelvara::test::ScriptedPrompt;
using kelvara::test::TempDir;
using kelvara::test::TestSigningKey;
using kelvara::test::UpdateServer;
using testing::HasSubstr;

namespace {

constexpr char kBuildVersion[] = "0.2.15.17";

/// An updater configured as the host configures it, with recording callbacks.
struct Harness {
    explicit Harness(UpdateServer& server, const TestSigningKey& key,
                     std::function<void(AppcastUpdaterOptions&)> tune = {})
        : prompt(std::make_shared<ScriptedPrompt>()) {
        AppcastUpdaterOptions options;
        options.log = log.sink();
        options.httpClients = makeHttpClientFactory({.extraCaCertificatesPem = {server.server.certificatePem()}});
        options.prompt = prompt;
        options.downloadFolder = downloads.path();
        options.package.deadline = 5s;
        options.feedDeadline = 5s;
        if (tune) {
            tune(options);
        }
        updater = std::make_unique<AppcastUpdater>(std::move(options));
        EXPECT_TRUE(updater->setEd25519PublicKey(key.publicKeyBase64()));
        updater->setAppDetails("Marrowind AI", "Kelvara Desktop", "0.2.15+17");
        updater->setAppBuildVersion(kBuildVersion);
        EXPECT_TRUE(updater->setAppcastUrl(server.feedUrl()));
        updater->setCanShutdownCallback([this] {
            ++canShutdownCalls;
            return canShutdownAnswer;
        });
        updater->setRunInstallerCallback([this](const UpdateInstallRequest& request) {
            installerRequests.push_back(request);
            std::ifstream in(request.packagePath, std::ios::binary);
            installedBytes = QByteArray::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}));
            return installerAnswer;
        });
        updater->setShutdownRequestCallback([this] { ++shutdownRequests; });
        updater->init();
    }

    bool downloadsEmpty() const { return std::filesystem::is_empty(downloads.path()); }

    TempDir downloads;
    test::CapturingLog log;
    std::shared_ptr<ScriptedPrompt> prompt;
    std::unique_ptr<AppcastUpdater> updater;
    int canShutdownAnswer = 1;
    int installerAnswer = 1;
    int canShutdownCalls = 0;
    int shutdownRequests = 0;
    std::vector<UpdateInstallRequest> installerRequests;
    QByteArray installedBytes;
};

/// `text` with "{size}" replaced by the package's size in bytes.
std::string withPackageSize(std::string text, const QByteArray& package) {
    const auto at = text.find("{size}");
    if (at != std::string::npos) {
        text.replace(at, 6, std::to_string(package.size()));
    }
    return text;
}

} // namespace

TEST(AppcastUpdater, installsOnlyASignedCompletePackageWithinItsLimits) {
    struct Case {
        const char* name;
        std::function<void(UpdateServer&, const TestSigningKey&)> serve;
        std::function<void(AppcastUpdaterOptions&)> tune;
        std::function<void(Harness&)> answer;
        const char* failure; ///< nullptr: the installer starts
        int packageRequests;
    };
    const auto none = [](auto&...) {};
    const Case cases[] = {
        {"newer signed package", none, none, none, nullptr, 1},
        {"bad signature",
         [](UpdateServer& s, const TestSigningKey& key) { s.release.signature = key.sign("another package"); }, none,
         none, "signature does not verify", 1},
        {"package changed after signing",
         [](UpdateServer& s, const TestSigningKey&) { s.packageReply.body[100] = 'X'; }, none, none,
         "signature does not verify", 1},
        {"signed by another key",
         [](UpdateServer& s, const TestSigningKey&) { s.release.signature = TestSigningKey().sign(s.package); }, none,
         none, "signature does not verify", 1},
        {"truncated download", [](UpdateServer& s, const TestSigningKey&) { s.packageReply.body.truncate(1000); }, none,
         none, "incomplete (1000 of {size} bytes)", 1},
        {"announced size over the cap", none, [](AppcastUpdaterOptions& o) { o.package.maxBytes = 1024; }, none,
         "exceeds 1024 bytes", 0},
        {"served more than announced",
         [](UpdateServer& s, const TestSigningKey&) {
             s.packageReply.body += QByteArray(10, 'x');
             s.packageReply.announceLength = false;
         },
         none, none, "exceeds {size} bytes", 1},
        {"no announced size, over the cap", [](UpdateServer& s, const TestSigningKey&) { s.release.length.reset(); },
         [](AppcastUpdaterOptions& o) { o.package.maxBytes = 1024; }, none, "exceeds 1024 bytes", 1},
        {"package over plain http",
         [](UpdateServer& s, const TestSigningKey&) { s.release.url = "http://updates.example.invalid/kelvara.deb"; },
         none, none, "non-https", 0},
        {"package server fails", [](UpdateServer& s, const TestSigningKey&) { s.packageReply.status = 500; }, none,
         none, "HTTP 500", 1},
        {"program cannot close now", none, none, [](Harness& h) { h.canShutdownAnswer = 0; },
         AppcastUpdater::kCannotCloseText, 1},
        {"installer did not start", none, none, [](Harness& h) { h.installerAnswer = -1; },
         AppcastUpdater::kInstallerNotStartedText, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSigningKey key;
        UpdateServer server(key);
        c.serve(server, key);
        Harness harness(server, key, c.tune);
        c.answer(harness);

        runSync(harness.updater->check(AppcastUpdater::CheckMode::withoutUi));

        ASSERT_EQ(harness.prompt->offers.size(), 1u);
        EXPECT_EQ(harness.prompt->offers[0].update.version, "0.2.16.18");
        EXPECT_EQ(harness.prompt->offers[0].currentVersion, "0.2.15+17");
        EXPECT_EQ(server.packageRequests(), c.packageRequests);
        if (!c.failure) {
            ASSERT_EQ(harness.installerRequests.size(), 1u);
            // The elevated install checks the package again against what the feed announced.
            const auto& request = harness.installerRequests[0];
            EXPECT_THAT(request.packagePath, testing::EndsWith("/kelvara-update-0.2.16.18.deb"));
            EXPECT_EQ(request.signatureBase64, server.release.signature);
            EXPECT_EQ(request.packageName, ExpectedPackage::ofThisBuild().name);
            EXPECT_EQ(request.version, "0.2.16.18");
            EXPECT_EQ(request.architecture, ExpectedPackage::ofThisBuild().architecture);
            EXPECT_EQ(harness.installedBytes, server.package);
            EXPECT_EQ(harness.shutdownRequests, 1);
            EXPECT_TRUE(harness.prompt->failures.empty());
            continue;
        }
        EXPECT_EQ(harness.shutdownRequests, 0);
        if (std::string(c.failure) != AppcastUpdater::kInstallerNotStartedText) {
            EXPECT_TRUE(harness.installerRequests.empty());
        }
        ASSERT_EQ(harness.prompt->failures.size(), 1u);
        EXPECT_THAT(harness.prompt->failures[0], HasSubstr(withPackageSize(c.failure, server.package)));
        EXPECT_THAT(harness.prompt->failures[0], testing::Not(HasSubstr("Exception"))) << "the user reads words";
        EXPECT_TRUE(harness.downloadsEmpty()) << "a refused package is removed";
    }
}

TEST(AppcastUpdater, saysNothingSilentlyWithoutANewerLinuxVersion) {
    struct Case {
        const char* name;
        std::string version;
        std::string os;
    };
    const Case cases[] = {
        {"same version", kBuildVersion, "linux"},
        {"older version", "0.2.14.30", "linux"},
        {"shorter equal version", "0.2.15.17.0", "linux"},
        {"newer but for another system", "0.3.0.1", "windows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSigningKey key;
        UpdateServer server(key);
        server.release.version = c.version;
        server.release.os = c.os;
        Harness harness(server, key);

        runSync(harness.updater->check(AppcastUpdater::CheckMode::withoutUi));
        EXPECT_TRUE(harness.prompt->offers.empty());
        EXPECT_TRUE(harness.prompt->upToDate.empty());
        EXPECT_TRUE(harness.prompt->failures.empty());

        runSync(harness.updater->check(AppcastUpdater::CheckMode::withUi));
        EXPECT_TRUE(harness.prompt->offers.empty());
        EXPECT_EQ(harness.prompt->upToDate, std::vector<std::string>{"Kelvara Desktop"});
        EXPECT_EQ(server.packageRequests(), 0);
    }
}

TEST(AppcastUpdater, declinedOfferDownloadsNothing) {
    TestSigningKey key;
    UpdateServer server(key);
    Harness harness(server, key);
    harness.prompt->accept = false;

    runSync(harness.updater->check(AppcastUpdater::CheckMode::withUi));
    EXPECT_EQ(harness.prompt->offers.size(), 1u);
    EXPECT_EQ(server.packageRequests(), 0);
    EXPECT_EQ(harness.canShutdownCalls, 0);
}

TEST(AppcastUpdater, feedFailuresShowOnlyWithUi) {
    TestSigningKey key;
    UpdateServer server(key);
    server.server.setHandler(
        [](const auto&) { return localcloud::HttpReply{.status = 200, .body = "<rss><channel>"}; });
    Harness harness(server, key);

    runSync(harness.updater->check(AppcastUpdater::CheckMode::withoutUi));
    EXPECT_TRUE(harness.prompt->failures.empty());
    runSync(harness.updater->check(AppcastUpdater::CheckMode::withUi));
    ASSERT_EQ(harness.prompt->failures.size(), 1u);
    EXPECT_THAT(harness.prompt->failures[0],
                testing::StartsWith("The update check failed: The update feed is not well-formed XML"));
    EXPECT_TRUE(
        harness.log.contains("The update check failed: FormatException: The update feed is not well-formed XML"))
        << harness.log.joined();
}

TEST(AppcastUpdater, refusesFeedAddressesAndKeysItCannotTrust) {
    AppcastUpdater updater;
    EXPECT_FALSE(updater.setAppcastUrl("http://updates.example.invalid/linux/appcast.xml"));
    EXPECT_FALSE(updater.setAppcastUrl("ftp://updates.example.invalid/appcast.xml"));
    EXPECT_FALSE(updater.setAppcastUrl("https://user:secret@updates.example.invalid/appcast.xml"));
    EXPECT_FALSE(updater.setAppcastUrl(""));
    EXPECT_TRUE(updater.setAppcastUrl("https://updates.example.invalid/linux/appcast.xml"));
    EXPECT_TRUE(updater.setAppcastUrl("http://127.0.0.1:8443/appcast.xml"));

    const std::string valid = TestSigningKey().publicKeyBase64();
    EXPECT_TRUE(updater.setEd25519PublicKey(valid));
    for (const std::string& refused :
         {std::string(), valid.substr(0, 43), valid + "AA==", QByteArray(31, 'k').toBase64().toStdString(),
          QByteArray(33, 'k').toBase64().toStdString(), " " + valid}) {
        EXPECT_FALSE(updater.setEd25519PublicKey(refused)) << refused;
    }
}

TEST(AppcastUpdater, afterCleanupNoCheckReachesTheServer) {
    TestSigningKey key;
    UpdateServer server(key);
    Harness harness(server, key);
    harness.updater->cleanup();
    runSync(harness.updater->check(AppcastUpdater::CheckMode::withUi));
    EXPECT_TRUE(server.server.requests().empty());
    EXPECT_TRUE(harness.prompt->offers.empty());
}

TEST(AppcastUpdater, installsOnlyThisProgramsPackageOfTheAnnouncedVersion) {
    const std::string ours = ExpectedPackage::ofThisBuild().architecture;
    const std::string otherArchitecture = ours == "arm64" ? "amd64" : "arm64";
    struct Case {
        const char* name;
        test::TestPackageFields fields;
        std::string announced;
        std::string refusal;
    };
    const Case cases[] = {
        {"an older package announced as newer",
         {.version = "0.2.14+30"},
         "0.2.16.18",
         "version '0.2.14+30' is not the announced '0.2.16.18'"},
        {"a newer package than announced",
         {.version = "0.2.17+1"},
         "0.2.16.18",
         "version '0.2.17+1' is not the announced '0.2.16.18'"},
        {"another program's package",
         {.package = "other-tool"},
         "0.2.16.18",
         "The update package is 'other-tool', not kelvara-desktop."},
        {"another architecture",
         {.architecture = otherArchitecture},
         "0.2.16.18",
         "is built for '" + otherArchitecture + "', not " + ours + "."},
        {"an architecture-independent package",
         {.architecture = "all"},
         "0.2.16.18",
         "is built for 'all', not " + ours + "."},
        {"a version with an epoch",
         {.version = "1:0.2.16+18"},
         "0.2.16.18",
         "version '1:0.2.16+18' is not a version of this program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSigningKey key;
        UpdateServer server(key, test::buildTestPackage(c.fields));
        server.release.version = c.announced;
        Harness harness(server, key);

        runSync(harness.updater->check(AppcastUpdater::CheckMode::withoutUi));

        EXPECT_EQ(server.packageRequests(), 1);
        EXPECT_EQ(harness.canShutdownCalls, 0) << "nothing was let close the program";
        EXPECT_TRUE(harness.installerRequests.empty());
        ASSERT_EQ(harness.prompt->failures.size(), 1u);
        EXPECT_THAT(harness.prompt->failures[0], testing::StartsWith("The update was refused: The update package"));
        EXPECT_THAT(harness.prompt->failures[0], HasSubstr(c.refusal));
        EXPECT_TRUE(harness.log.contains("The update was refused: UpdateException: ")) << harness.log.joined();
        EXPECT_TRUE(harness.downloadsEmpty()) << "a refused package is removed";
    }
}

TEST(AppcastUpdater, refusesASignedFileThatIsNoDebianPackage) {
    TestSigningKey key;
    UpdateServer server(key, QByteArray(4096, 'p'));
    Harness harness(server, key);

    runSync(harness.updater->check(AppcastUpdater::CheckMode::withoutUi));

    EXPECT_TRUE(harness.installerRequests.empty());
    ASSERT_EQ(harness.prompt->failures.size(), 1u);
    EXPECT_THAT(harness.prompt->failures[0],
                testing::StartsWith("The update was refused: The update package is not a readable Debian package: "));
    EXPECT_TRUE(harness.downloadsEmpty());
}

TEST(UpdatePackage, mustBeANewerVersionOfThisProgramThanTheRunningOne) {
    const ExpectedPackage expected{"kelvara-desktop", "amd64"};
    AppcastItem announced;
    announced.version = "0.1.0.9";
    struct Case {
        std::string debianVersion;
        std::string running;
        const char* refusal; ///< nullptr: accepted
    };
    const Case cases[] = {
        {"0.1.0+9", "0.1.0.8", nullptr},
        {"0.1.0+9", "0.1.0.9", "version '0.1.0+9' is not newer than this program's 0.1.0.9."},
        {"0.1.0+9", "0.1.1.0", "is not newer than this program's 0.1.1.0."},
        {"0.0.9+1", "0.0.9.0", "version '0.0.9+1' is not the announced '0.1.0.9'."},
        {"0.1.0.9", "0.1.0.8", "version '0.1.0.9' is not a version of this program."},
        {"0.1.0+9+0", "0.1.0.8", "is not a version of this program."},
        {"0.1.0+9-1", "0.1.0.8", "is not a version of this program."},
        {"0.1.0+", "0.1.0.8", "is not a version of this program."},
        {"+9", "0.1.0.8", "is not a version of this program."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debianVersion + " over " + c.running);
        const PackageControl control{"kelvara-desktop", c.debianVersion, "amd64"};
        const auto thrown = test::thrownText([&] { requireAnnouncedUpdate(control, announced, expected, c.running); });
        if (!c.refusal) {
            EXPECT_EQ(thrown, "<no error>");
            continue;
        }
        EXPECT_THAT(thrown, testing::StartsWith("UpdateException: The update package's version "));
        EXPECT_THAT(thrown, HasSubstr(c.refusal));
    }
}
