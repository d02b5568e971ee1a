#include "core/atomic_file.h"
#include "platform/crypto.h"
#include "session/profile_repository.h"
#include "kit/run_sync.h"
#include "kelvara_build_paths.h"

#include <gtest/gtest.h>

using namespace kelvara;

namespace {
const std::filesystem::path kSourceDir = KELVARA_SOURCE_DIR;
} // namespace

TEST(ShippedProfiles, everyProfileLoadsAndNamesTheShippedPlan) {
    const auto profiles = test::runSync(ProfileRepository(kSourceDir, [] { return std::nullopt; }).load());
    ASSERT_FALSE(profiles.empty());
    std::vector<std::string> ids;
    for (const auto& profile : profiles) {
        ids.push_back(profile.id());
    }
    EXPECT_NE(std::find(ids.begin(), ids.end(), "volvo_cma"), ids.end());

    const std::string plan = readFile(kSourceDir / "assets" / "mercedes_readouts.json");
    EXPECT_FALSE(plan.starts_with("\xEF\xBB\xBF")) << "the plan is saved without a byte order mark";
    const std::string planHash = sha256Hex(QByteArray::fromStdString(plan));
    for (const auto& profile : profiles) {
        const auto readouts = profile.profile().find("mercedesReadouts");
        if (readouts != profile.profile().end()) {
            EXPECT_EQ(readouts->value("planSha256", ""), planHash) << profile.id();
        }
    }
}
