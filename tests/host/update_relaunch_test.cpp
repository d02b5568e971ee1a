#include "host/update_relaunch.h"

#include "core/atomic_file.h"
#include "host/update_install_mode.h"
#include "kit/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace kelvara {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

constexpr char kProgram[] = "/opt/kelvara-desktop/kelvara_desktop";

/// A user's downloaded package in the folder the download made, and a stand-in for pkexec that
/// records what it was asked to run, writes `said` to its standard output and exits with `exit`.
struct AwaitBench {
    AwaitBench(const std::string& said, int exit) {
        std::filesystem::create_directory(downloadFolder);
        writeFileAtomically(package, "package");
        writeFileAtomically(pkexec,
                            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (folder / "asked").string() + "'\nprintf '" +
                                said + "'\necho 'progress of the install' >&2\nexit " + std::to_string(exit) + "\n",
                            0755);
        options.pkexec = pkexec.string();
        options.program = kProgram;
        options.preferences = folder / "settings.conf";
        options.restart = [this](const std::string& program) { restarted.push_back(program); };
    }

    std::vector<std::string> arguments() const {
        std::vector<std::string> all{std::string(kAwaitUpdateInstallSwitch)};
        const auto install = updateInstallArguments(
            UpdateInstallRequest{.packagePath = package.string(),
                                 .signatureBase64 = "c2lnbmF0dXJl",
                                 .packageName = ExpectedPackage::ofThisBuild().name,
                                 .version = "0.2.16.18",
                                 .architecture = ExpectedPackage::ofThisBuild().architecture});
        all.insert(all.end(), install.begin(), install.end());
        return all;
    }

    test::TempDir folder;
    std::filesystem::path downloadFolder{folder / "kelvara-update-abc"};
    std::filesystem::path package{downloadFolder / "kelvara-update-0.2.16.18.deb"};
    std::filesystem::path pkexec{folder / "pkexec"};
    AwaitUpdateInstallOptions options;
    std::vector<std::string> restarted;
};

// However the elevated install ends, the user's side keeps its outcome in words for the next
// start, removes the downloaded package and starts the program again.
TEST(AwaitUpdateInstall, keepsTheOutcomeRemovesThePackageAndStartsTheProgramAgain) {
    struct Case {
        const char* name;
        const char* said;
        int exit;
        const char* outcome;
    };
    const Case cases[] = {
        {"installed", "The update 0.2.16.18 is installed.\\n0\\n", 0, "The update 0.2.16.18 is installed."},
        {"refused",
         "The update was not installed: The update package\\047s signature does not verify with this program\\047s "
         "update key.\\n72\\n",
         72,
         "The update was not installed: The update package's signature does not verify with this program's update "
         "key."},
        {"dpkg failed", "The update was not installed: dpkg could not install the update (exit 1).\\n74\\n", 74,
         "The update was not installed: dpkg could not install the update (exit 1)."},
        {"the approval dismissed", "", 126,
         "The update was not installed: the request for administrator approval was dismissed."},
        {"not approved", "", 127, "The update was not installed: administrator approval was not given."},
        {"an end without a result", "half a line", 3,
         "The update was not installed: the install ended without a result (exit 3)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AwaitBench bench(c.said, c.exit);
        std::ostringstream messages;
        EXPECT_EQ(awaitUpdateInstall(bench.arguments(), messages, bench.options), 1) << "returns only after a restart";
        EXPECT_THAT(bench.restarted, ElementsAre(kProgram));
        EXPECT_EQ(readFile(bench.folder / "asked"),
                  "--disable-internal-agent\n" + std::string(kProgram) + "\n--install-update\n" +
                      bench.package.string() + "\nc2lnbmF0dXJl\n" + ExpectedPackage::ofThisBuild().name +
                      "\n0.2.16.18\n" + ExpectedPackage::ofThisBuild().architecture + "\n");
        EXPECT_FALSE(std::filesystem::exists(bench.downloadFolder)) << "the package and its folder are removed";
        EXPECT_THAT(messages.str(), HasSubstr("progress of the install\n")) << "what the install writes is relayed";
        PreferenceStore preferences(*bench.options.preferences);
        EXPECT_EQ(takeUpdateOutcome(preferences), c.outcome);
        EXPECT_EQ(takeUpdateOutcome(preferences), std::nullopt) << "the outcome is shown once";
    }
}

TEST(AwaitUpdateInstall, argumentsThatAreNoInstallsRunNothing) {
    AwaitBench bench("0\\n", 0);
    auto arguments = bench.arguments();
    arguments[2] = "relative.deb";
    std::ostringstream messages;
    EXPECT_EQ(awaitUpdateInstall(arguments, messages, bench.options), 2);
    EXPECT_FALSE(std::filesystem::exists(bench.folder / "asked"));
    EXPECT_TRUE(bench.restarted.empty());
    EXPECT_TRUE(std::filesystem::exists(bench.package));
}

// A first start has no settings folder yet: there is no outcome to show, and no lock file to make.
TEST(TakeUpdateOutcome, aStartBeforeTheSettingsFolderExistsHasNothingToShow) {
    test::TempDir home;
    const auto settings = home.path() / "not yet made" / "program.conf";
    PreferenceStore preferences(settings);
    EXPECT_EQ(takeUpdateOutcome(preferences), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(settings.parent_path()));
}

} // namespace
} // namespace kelvara
