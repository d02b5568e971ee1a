/*
 * Tests how deployment settings are found and read. DeploymentSettings::load tries an explicit
 * path from the environment first, then the user config folder, then the program data folder,
 * while loadFile reads one given file. Loading itself does not throw: a missing file, a malformed
 * file or a file that is not an object is recorded and then reported as the reason whenever a
 * required setting is asked for. The helpers write a settings file into a folder and capture the
 * text of any exception.
 */
#include "core/deployment_settings.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "kit/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using kelvara::test::TempDir;
using testing::HasSubstr;

namespace {

std::filesystem::path writeSettings(const std::filesystem::path& folder, const std::string& text) {
    std::filesystem::create_directories(folder);
    writeFileAtomically(folder / DeploymentSettings::kFileName, text);
    return folder / DeploymentSettings::kFileName;
}

// When nothing is thrown the marker text is returned instead, so a case that should fail but does
// not still fails its HasSubstr check.
std::string errorOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

} // namespace

TEST(DeploymentSettings, looksInTheEnvironmentThenTheUserFolderThenBesideTheProgram) {
    TempDir dir;
    const auto user = dir / "config";
    const auto program = dir / "data";
    const auto fromEnv = writeSettings(dir / "env", R"({"origin":"env"})");
    writeSettings(program, R"({"origin":"program"})");

    DeploymentSettings::Locations locations{.userConfigFolder = user, .programDataFolder = program};
    // Only the program folder has a file at this point; the user folder does not exist yet.
    EXPECT_EQ(DeploymentSettings::load(locations).requireText("origin"), "program");

    writeSettings(user, R"({"origin":"user"})");
    EXPECT_EQ(DeploymentSettings::load(locations).requireText("origin"), "user");

    // Once an explicit path is set it wins over the user file that now exists, and source()
    // reports the path that was actually read.
    locations.fromEnvironment = fromEnv;
    const auto settings = DeploymentSettings::load(locations);
    EXPECT_EQ(settings.requireText("origin"), "env");
    EXPECT_EQ(settings.source(), fromEnv);
}

TEST(DeploymentSettings, aMissingSettingFailsOnlyWhenAskedForAndNamesIt) {
    TempDir dir;
    const auto path = writeSettings(dir.path(),
                                    R"({"reportApiBaseUrl":"https://r.example/dev","empty":"","doc":{"a":1},"n":3})");
    const auto settings = DeploymentSettings::loadFile(path);
    EXPECT_EQ(settings.requireText("reportApiBaseUrl"), "https://r.example/dev");
    // requireObject returns the JSON value itself; dump() gives its compact text.
    EXPECT_EQ(settings.requireObject("doc").dump(), R"({"a":1})");

    struct Case {
        const char* name;
        std::function<void()> read;
        const char* text;
    };
    // Each error text names the key. An absent key also names the file it was looked for in, while
    // an empty string and a number both fail the non-empty text check.
    const Case cases[] = {
        {"absent", [&] { (void)settings.requireText("companyAuthorizationOrigin"); },
         "Bad state: Deployment setting \"companyAuthorizationOrigin\" is not set in "},
        {"empty", [&] { (void)settings.requireText("empty"); }, "\"empty\" must be a non-empty text"},
        {"wrong type", [&] { (void)settings.requireText("n"); }, "\"n\" must be a non-empty text"},
        {"not an object", [&] { (void)settings.requireObject("n"); }, "\"n\" must be a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(errorOf(c.read), HasSubstr(c.text));
    }
}

TEST(DeploymentSettings, anUnreadableFileBecomesTheReasonOfEachMissingSetting) {
    TempDir dir;
    struct Case {
        const char* name;
        DeploymentSettings settings;
        const char* reason;
    };
    // Each of these loads returns normally while the array is being built; the failure appears
    // only when a setting is read in the loop below.
    const Case cases[] = {
        {"no file anywhere", DeploymentSettings::load({.userConfigFolder = dir / "none"}),
         "no deployment file was found"},
        {"named file missing", DeploymentSettings::load({.fromEnvironment = dir / "missing.json"}),
         "could not be read"},
        {"malformed", DeploymentSettings::loadFile(writeSettings(dir / "bad", "{not json")), "could not be read"},
        {"not an object", DeploymentSettings::loadFile(writeSettings(dir / "array", "[1]")), "must hold a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = errorOf([&] { (void)c.settings.requireText("voucherApiBaseUrl"); });
        // Every cause of failure produces the same not-set message, followed by the cause specific
        // to the case.
        EXPECT_THAT(text, HasSubstr("Deployment setting \"voucherApiBaseUrl\" is not set"));
        EXPECT_THAT(text, HasSubstr(c.reason));
    }
}
