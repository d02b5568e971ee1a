/*
 * Checks the shipped Mercedes readout plan asset and the profiles that refer to it. The first test
 * requires the file to be non-empty and to have no leading UTF-8 byte order mark. It also requires
 * the file to parse into a plan that keeps one group per JSON group, with no group flagged by
 * formatError. The second test hashes the exact file bytes with SHA-256 and compares the result
 * with every shipped profile that names a plan hash.
 */
#include "brands/mercedes/mercedes_readout_plan.h"

#include "core/json.h"
#include "platform/crypto.h"
#include "kit/file_lines.h"
#include "kelvara_build_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kelvara {
namespace {

using test::fileText;

// Resolved from the build-time source directory, so the tests read the checked-in assets rather
// than an installed copy.
const std::filesystem::path kAssets = std::filesystem::path(KELVARA_SOURCE_DIR) / "assets";

TEST(MercedesReadoutPlanAsset, shippedPlanIsAValidPlanWithoutBom) {
    const std::string text = fileText(kAssets / "mercedes_readouts.json");
    ASSERT_FALSE(text.empty());
    // A leading UTF-8 byte order mark would fail here even if the JSON parser accepted it.
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
    const Json json = parseJson(text, "mercedes_readouts.json");
    ASSERT_TRUE(json["groups"].is_array());
    const MercedesReadoutPlan plan = MercedesReadoutPlan::fromJson(json);
    // Equal sizes show that fromJson drops no group, so a group with problems has to surface
    // through its formatError flag.
    EXPECT_EQ(plan.groups.size(), json["groups"].size());
    for (const MercedesReadoutGroup& group : plan.groups) {
        EXPECT_FALSE(group.formatError) << group.name;
    }
}

// Every Mercedes profile that names a plan hash must name the hash of the shipped plan.
TEST(MercedesReadoutPlanAsset, profilesNameTheShippedPlanHash) {
    const std::string text = fileText(kAssets / "mercedes_readouts.json");
    // The hash covers the raw bytes, including whitespace and line endings, so any edit to the
    // asset also needs the profiles' planSha256 updated.
    const std::string hash = sha256Hex(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    const auto profiles = kAssets / "profiles";
    // A checkout without a profiles directory skips the test rather than passing it silently.
    if (!std::filesystem::is_directory(profiles)) {
        GTEST_SKIP() << "no shipped profiles in " << profiles;
    }
    for (const auto& entry : std::filesystem::directory_iterator(profiles)) {
        if (entry.path().extension() != ".json") {
            continue;
        }
        SCOPED_TRACE(entry.path().filename().string());
        const Json profile = parseJson(fileText(entry.path()), entry.path().filename().string());
        const auto readouts = profile.find("mercedesReadouts");
        // Profiles without a mercedesReadouts object, without a planSha256 key, or with a null
        // planSha256 are not checked.
        if (readouts == profile.end() || !readouts->is_object() || !readouts->contains("planSha256") ||
            (*readouts)["planSha256"].is_null()) {
            continue;
        }
        EXPECT_EQ((*readouts)["planSha256"], hash);
    }
}

} // namespace
} // namespace kelvara
