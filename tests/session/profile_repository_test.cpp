/*
 * Tests how ProfileRepository builds its profile list from shipped JSON files under
 * assets/profiles and an optional overrides text returned by a reader callback. ProfileFolder owns
 * a temporary data folder, writes files into it and runs load synchronously through runSync or
 * runSyncError, so each test writes its files first and loads afterwards. A shipped file that
 * fails validation or holds broken JSON makes load fail, while files that are not profile objects
 * are skipped. An unusable override is passed to a warning callback and dropped, and the remaining
 * overrides replace, merge with or append to the shipped profiles by id.
 */
#include "core/atomic_file.h"
#include "core/error.h"
#include "session/profile_repository.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using kelvara::test::runSync;
using kelvara::test::runSyncError;

namespace {

// Each instance owns its own TempDir, so two folders in one test never see each other's files.
class ProfileFolder {
public:
    // Created up front so a load finds the profiles folder even before any profile file is
    // written.
    ProfileFolder() { std::filesystem::create_directories(m_dir / "assets" / "profiles"); }

    void write(const std::string& relative, const std::string& text) const {
        // Parent folders are created for any relative path, which lets tests place files outside
        // assets/profiles, such as assets/other.
        std::filesystem::create_directories((m_dir / relative).parent_path());
        writeFileAtomically(m_dir / relative, text);
    }

    // Builds a minimal usable profile with one model M1 and one request F190; extra is spliced in
    // before the closing brace, so it must start with a comma, as in ,"name":"later".
    void profile(const std::string& file, const std::string& id, const std::string& extra = "") const {
        write("assets/profiles/" + file,
              R"({"id":")" + id + R"(","models":["M1"],"requests":[{"did":"F190"}])" + extra + "}");
    }

    // The reader lambda captures overrides by value and returns it on every call; with the default
    // nullopt the load sees only shipped files.
    std::vector<DiagnosticProfile> load(std::optional<std::string> overrides = std::nullopt) const {
        return runSync(ProfileRepository(m_dir.path(), [overrides] { return overrides; }).load());
    }

    // Expects the load to fail and returns its error message for substring checks.
    std::string loadError(std::optional<std::string> overrides) const {
        return runSyncError(ProfileRepository(m_dir.path(), [overrides] { return overrides; }).load());
    }

    const std::filesystem::path& path() const { return m_dir.path(); }

private:
    test::TempDir m_dir;
};

// Keeps list order, so one comparison checks both the order and the absence of duplicates.
std::vector<std::string> ids(const std::vector<DiagnosticProfile>& profiles) {
    std::vector<std::string> result;
    for (const auto& profile : profiles) {
        result.push_back(profile.id());
    }
    return result;
}

// Shared by the merge tests: two models, a doip section with a certificate policy and a port, and
// a readouts section whose planSha256 is aa.
const char* kShippedMercedes =
    R"({"id":"mb_eqa","brand":"Mercedes-Benz","models":["EQA","EQB"],"requests":[{"did":"F190"}],)"
    R"("doip":{"vehicleCertificatePolicy":"vin-gateway-pin","tcpPort":13400},)"
    R"("mercedesReadouts":{"enabled":true,"platform":"mfa2","planSha256":"aa"}})";

} // namespace

// a.json sorts before b.json, and c.json repeats the id beta, so it takes b.json's second slot
// instead of adding a third; the JSON list, the object without requests, the .txt file and the
// file in assets/other are all left out without an error.
TEST(ProfileRepository, loadsShippedFilesInPathOrderAndSkipsNonProfiles) {
    ProfileFolder folder;
    folder.profile("b.json", "beta");
    folder.profile("a.json", "alpha");
    folder.profile("c.json", "beta", R"(,"name":"later")");
    folder.write("assets/profiles/list.json", "[1,2]");
    folder.write("assets/profiles/no_requests.json", R"({"id":"x","models":["M"]})");
    folder.write("assets/profiles/notes.txt", "not a profile");
    folder.write("assets/other/d.json", R"({"id":"elsewhere","models":["M"],"requests":[{"did":"1"}]})");
    const auto profiles = folder.load();
    EXPECT_EQ(ids(profiles), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(profiles[1].name(), "later") << "the later file wins in the earlier place";
}

TEST(ProfileRepository, doesNotFollowSymbolicLinksOutOfTheDataFolder) {
    ProfileFolder folder;
    test::TempDir outside;
    writeFileAtomically(outside / "evil.json", R"({"id":"evil","models":["M"],"requests":[{"did":"1"}]})");
    std::filesystem::create_symlink(outside / "evil.json", folder.path() / "assets/profiles/evil.json");
    std::filesystem::create_directory_symlink(outside.path(), folder.path() / "assets/profiles/linked");
    folder.profile("a.json", "alpha");
    EXPECT_EQ(ids(folder.load()), std::vector<std::string>{"alpha"});
}

TEST(ProfileRepository, profileAndJsonErrorsPropagate) {
    ProfileFolder folder;
    folder.write("assets/profiles/bad.json", R"({"id":"","models":["M"],"requests":[]})");
    EXPECT_THAT(folder.loadError(std::nullopt), ::testing::HasSubstr("A profile needs an id"));
    // A fresh folder keeps bad.json from failing this load first; the message names the path
    // relative to the data folder.
    ProfileFolder broken;
    broken.write("assets/profiles/broken.json", "{");
    EXPECT_THAT(broken.loadError(std::nullopt),
                ::testing::HasSubstr("FormatException: Invalid assets/profiles/broken.json"));
}

// Overrides only stand in for shipped profiles: one that cannot be used is told and left out, and
// the shipped profiles and the other overrides stay in use.
TEST(ProfileRepository, anOverrideThatCannotBeUsedIsIgnoredWithAWarning) {
    ProfileFolder folder;
    folder.profile("a.json", "alpha");
    // A reader that throws must turn into a warning, not a failed load.
    const auto notText = []() -> std::optional<std::string> {
        throw FormatError("The preference desktop_profile_overrides_v1 is not a text.");
    };
    const auto text = [](std::string value) { return [value]() -> std::optional<std::string> { return value; }; };
    const std::string gamma = R"({"id":"gamma","models":["G"],"requests":[{"did":"1"}]})";
    struct Case {
        const char* name;
        ProfileRepository::OverrideReader overrides;
        std::vector<std::string> ids;
        std::vector<std::string> warnings;
    };
    // Where a list holds a bad entry, the valid gamma is still appended and only the bad entry is
    // dropped; an unusable entry for alpha leaves the shipped alpha in place.
    const Case cases[] = {
        {"not a text", notText, {"alpha"}, {"is not a text"}},
        {"not JSON", text("not json"), {"alpha"}, {"Invalid preference desktop_profile_overrides_v1"}},
        {"cut short", text("[" + gamma), {"alpha"}, {"Invalid preference desktop_profile_overrides_v1"}},
        {"an object, not a list", text(gamma), {"alpha"}, {"must hold a JSON list"}},
        {"a list with a number", text("[" + gamma + ", 3]"), {"alpha", "gamma"}, {"must be a JSON object"}},
        {"a list with a profile without requests",
         text(R"([{"id":"alpha","models":["M"],"requests":[]}, )" + gamma + "]"),
         {"alpha", "gamma"},
         {"needs an id"}},
        {"a list of a text with NUL and a character beyond the BMP",
         text(R"(["\u0000)"
              "\xF0\x9F\x94\x8B"
              R"("])"),
         {"alpha"},
         {"must be a JSON object"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Json> warned;
        const auto profiles = runSync(
            ProfileRepository(folder.path(), c.overrides, [&](std::string_view message, const Json& data) {
                Json line = data;
                line["message"] = std::string(message);
                warned.push_back(line);
            }).load());
        EXPECT_EQ(ids(profiles), c.ids);
        // The compact dump in the failure text shows every warning that was actually reported.
        ASSERT_EQ(warned.size(), c.warnings.size()) << dumpCompact(warned);
        for (std::size_t i = 0; i < warned.size(); ++i) {
            EXPECT_EQ(warned[i].value("preference", ""), "desktop_profile_overrides_v1");
            EXPECT_THAT(warned[i].value("reason", ""), ::testing::HasSubstr(c.warnings[i]));
        }
    }
}

TEST(ProfileRepository, overridesReplaceWholeOrAppend) {
    ProfileFolder folder;
    // The override for alpha has no doip section, and the expected result has none either: this
    // profile is replaced whole, not merged. gamma, unknown to the shipped files, comes after them
    // even though it is first in the override list.
    folder.profile("a.json", "alpha", R"(,"doip":{"tcpPort":1})");
    folder.profile("b.json", "beta");
    const auto profiles = folder.load(R"([{"id":"gamma","models":["G"],"requests":[{"did":"1"}]},)"
                                      R"({"id":"alpha","brand":"Volvo","models":["X"],"requests":[{"did":"2"}]}])");
    EXPECT_EQ(ids(profiles), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    EXPECT_EQ(dumpCompact(profiles[0].profile()),
              R"({"id":"alpha","brand":"Volvo","models":["X"],"requests":[{"did":"2"}]})");
}

TEST(ProfileRepository, mercedesOverrideMergesWithTheShippedProfile) {
    ProfileFolder folder;
    folder.write("assets/profiles/mb.json", kShippedMercedes);
    struct Case {
        const char* name;
        const char* override;
        const char* merged;
    };
    // In case one the models list is the override's list followed by shipped models it lacks,
    // giving EQB, EQA 250, EQA; doip keeps the shipped certificate policy with port 1 from the
    // override; readouts take enabled from the override but keep planSha256 aa. In case two an
    // explicit null policy replaces the shipped value, and the missing readouts section is copied
    // from the shipped profile.
    const Case cases[] = {
        {"one model, own port, plan hash attempt",
         R"({"id":"mb_eqa","brand":"Mercedes-Benz","models":["EQB","EQA 250"],"requests":[{"did":"1"}],)"
         R"("doip":{"tcpPort":1},"mercedesReadouts":{"enabled":false,"planSha256":"bb"}})",
         R"({"id":"mb_eqa","brand":"Mercedes-Benz","models":["EQB","EQA 250","EQA"],"requests":[{"did":"1"}],)"
         R"("doip":{"vehicleCertificatePolicy":"vin-gateway-pin","tcpPort":1},)"
         R"("mercedesReadouts":{"enabled":false,"platform":"mfa2","planSha256":"aa"}})"},
        {"own certificate policy, no readouts",
         R"({"id":"mb_eqa","brand":"Mercedes-Benz","models":["EQA"],"requests":[{"did":"1"}],)"
         R"("doip":{"vehicleCertificatePolicy":null}})",
         R"({"id":"mb_eqa","brand":"Mercedes-Benz","models":["EQA","EQB"],"requests":[{"did":"1"}],)"
         R"("doip":{"vehicleCertificatePolicy":null},"mercedesReadouts":{"enabled":true,"platform":"mfa2","planSha256":"aa"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a new repository with a one-entry override list, so the cases cannot
        // affect each other.
        const auto profiles = folder.load(std::string("[") + c.override + "]");
        ASSERT_EQ(profiles.size(), 1u);
        EXPECT_EQ(dumpCompact(profiles[0].profile()), c.merged);
    }
}

TEST(ProfileRepository, shippedPlanHashWinsEvenWhenAbsent) {
    ProfileFolder folder;
    folder.write(
        "assets/profiles/mb.json",
        R"({"id":"mb","brand":"Mercedes-Benz","models":["EQA"],"requests":[{"did":"F190"}],"mercedesReadouts":{}})");
    const auto profiles = folder.load(
        R"([{"id":"mb","brand":"Mercedes-Benz","models":["EQA"],"requests":[{"did":"1"}],"mercedesReadouts":{"planSha256":"ff"}}])");
    // The shipped readouts section has no planSha256, so the override's ff is discarded and the
    // merged value is null.
    EXPECT_TRUE(profiles[0].profile()["mercedesReadouts"]["planSha256"].is_null());
}
