#include "host/update_install_mode.h"

#include "core/atomic_file.h"
#include "host/elevated_result.h"
#include "kit/temp_dir.h"
#include "platform/test_package.h"
#include "platform/test_signing_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace kelvara {
namespace {

using testing::HasSubstr;

/// The update 0.2.16.18 of this program, built once: dpkg-deb takes a while.
const QByteArray& updatePackage() {
    static const QByteArray package = test::buildTestPackage();
    return package;
}

/// A user's downloaded update beside an install with a recording stand-in for dpkg: it keeps its
/// arguments, the bytes it was given and the mode and owner of the folder they were in.
struct InstallBench {
    InstallBench() {
        std::filesystem::create_directory(records);
        writeFileAtomically(dpkg,
                            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (records / "arguments").string() +
                                "'\ncp -- \"$2\" '" + (records / "package").string() +
                                "'\nstat -c '%a %u' -- \"${2%/*}\" > '" + (records / "folder").string() + "'\nexit " +
                                "$(cat '" + (records / "exit").string() + "' 2>/dev/null || echo 0)\n",
                            0755);
        writeFileAtomically(userPackage, signedPackage.toStdString(), 0600);
        options.dpkg = dpkg.string();
        options.stagingParent = staging.path();
        options.publicKeyBase64 = key.publicKeyBase64();
        options.runningBuildVersion = "0.2.15.17";
    }

    std::vector<std::string> arguments() const { return updateInstallArguments(request); }

    bool dpkgRan() const { return std::filesystem::exists(records / "arguments"); }

    test::TempDir user;
    test::TempDir staging;
    test::TempDir tools;
    std::filesystem::path records{tools / "records"};
    std::filesystem::path dpkg{tools / "dpkg"};
    test::TestSigningKey key;
    QByteArray signedPackage{updatePackage()};
    std::filesystem::path userPackage{user / "kelvara-update-0.2.16.18.deb"};
    UpdateInstallRequest request{.packagePath = userPackage.string(),
                                 .signatureBase64 = key.sign(signedPackage),
                                 .packageName = ExpectedPackage::ofThisBuild().name,
                                 .version = "0.2.16.18",
                                 .architecture = ExpectedPackage::ofThisBuild().architecture};
    UpdateInstallOptions options;
};

TEST(UpdateInstall, installsTheVerifiedCopyFromARootOnlyFolderAndRemovesIt) {
    InstallBench bench;
    std::ostringstream messages;
    EXPECT_EQ(installUpdate(bench.arguments(), messages, bench.options), 0) << messages.str();
    ASSERT_TRUE(bench.dpkgRan()) << messages.str();
    const std::string arguments = readFile(bench.records / "arguments");
    EXPECT_THAT(arguments, testing::MatchesRegex("-i\n" + bench.staging.path().string() +
                                                 "/kelvara-update-[A-Za-z0-9]{6}/update\\.deb\n"));
    EXPECT_EQ(QByteArray::fromStdString(readFile(bench.records / "package")), bench.signedPackage);
    EXPECT_EQ(readFile(bench.records / "folder"), "700 " + std::to_string(::geteuid()) + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(bench.staging.path())) << "the copy is removed once dpkg has run";
    EXPECT_THAT(messages.str(), HasSubstr("The update 0.2.16.18 is installed."));
}

TEST(UpdateInstall, refusesWhatWasNotVerifiedAndInstallsNothing) {
    struct Case {
        const char* name;
        std::function<void(InstallBench&)> change;
        UpdateInstallResult result;
        const char* text;
    };
    const auto swapPackage = [](InstallBench& bench) {
        // Another well-formed package of this program, put in place after the user's check.
        writeFileAtomically(bench.userPackage, test::buildTestPackage({.version = "0.2.17+19"}).toStdString());
    };
    const Case cases[] = {
        {"package swapped after the user's check", swapPackage, UpdateInstallResult::signatureRefused,
         "signature does not verify"},
        {"package and signature swapped",
         [&](InstallBench& bench) {
             swapPackage(bench);
             bench.request.signatureBase64 = test::TestSigningKey().sign(
                 QByteArray::fromStdString(readFile(bench.userPackage)));
         },
         UpdateInstallResult::signatureRefused, "signature does not verify"},
        {"package replaced by a symbolic link",
         [](InstallBench& bench) {
             const auto target = bench.user / "elsewhere.deb";
             std::filesystem::rename(bench.userPackage, target);
             std::filesystem::create_symlink(target, bench.userPackage);
         },
         UpdateInstallResult::unreadablePackage, "is a symbolic link"},
        {"a pipe where the package was",
         [](InstallBench& bench) {
             std::filesystem::remove(bench.userPackage);
             ASSERT_EQ(::mkfifo(bench.userPackage.c_str(), 0600), 0);
         },
         UpdateInstallResult::unreadablePackage, "is not a regular file"},
        {"no package", [](InstallBench& bench) { std::filesystem::remove(bench.userPackage); },
         UpdateInstallResult::unreadablePackage, "cannot be opened"},
        {"larger than the cap", [](InstallBench& bench) { bench.options.maxBytes = 1024; },
         UpdateInstallResult::unreadablePackage, "larger than 1024 bytes"},
        {"signed, but another version than announced", [](InstallBench& bench) { bench.request.version = "0.2.17.19"; },
         UpdateInstallResult::notAnnouncedUpdate, "is not the announced '0.2.17.19'"},
        {"signed, but not newer than this program",
         [](InstallBench& bench) { bench.options.runningBuildVersion = "0.2.16.18"; },
         UpdateInstallResult::notAnnouncedUpdate, "is not newer than this program's 0.2.16.18"},
        {"signed, but not a Debian package",
         [](InstallBench& bench) {
             writeFileAtomically(bench.userPackage, "not a package");
             bench.request.signatureBase64 = bench.key.sign("not a package");
         },
         UpdateInstallResult::notAnnouncedUpdate, "not a readable Debian package"},
        {"another program's name", [](InstallBench& bench) { bench.request.packageName = "libc6"; },
         UpdateInstallResult::badArguments, "arguments"},
        {"another architecture", [](InstallBench& bench) { bench.request.architecture = "armhf"; },
         UpdateInstallResult::badArguments, "arguments"},
        {"a relative path", [](InstallBench& bench) { bench.request.packagePath = "kelvara-update.deb"; },
         UpdateInstallResult::badArguments, "arguments"},
        {"a version that is no build version", [](InstallBench& bench) { bench.request.version = "0.2.16+18"; },
         UpdateInstallResult::badArguments, "arguments"},
        {"no update key in the program", [](InstallBench& bench) { bench.options.publicKeyBase64.clear(); },
         UpdateInstallResult::signatureRefused, "no update key"},
        {"a copy folder others may write",
         [](InstallBench& bench) { std::filesystem::permissions(bench.staging.path(), std::filesystem::perms::all); },
         UpdateInstallResult::badArguments, "may be written by others"},
        {"dpkg fails", [](InstallBench& bench) { writeFileAtomically(bench.records / "exit", "3"); },
         UpdateInstallResult::installFailed, "dpkg could not install the update (exit 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallBench bench;
        c.change(bench);
        std::ostringstream messages;
        EXPECT_EQ(installUpdate(bench.arguments(), messages, bench.options), static_cast<int>(c.result));
        EXPECT_THAT(messages.str(), HasSubstr(c.text));
        EXPECT_THAT(messages.str(), testing::StartsWith("The update was not installed: "));
        EXPECT_EQ(bench.dpkgRan(), c.result == UpdateInstallResult::installFailed);
        EXPECT_TRUE(std::filesystem::is_empty(bench.staging.path())) << "no copy is left behind";
    }
}

TEST(UpdateInstall, theProgramsModePrintsItsResultCodeLast) {
    std::ostringstream out;
    std::ostringstream messages;
    EXPECT_EQ(runUpdateInstallMode({"--install-update", "/tmp/kelvara-update.deb"}, out, messages), 70);
    EXPECT_EQ(out.str(), "70\n");
    EXPECT_THAT(messages.str(), HasSubstr("arguments"));
}

} // namespace
} // namespace kelvara
