#include "cloud/keychain_token_store.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

using namespace kelvara;
using namespace kelvara::test;

TEST(KeychainTokenStore, fallsBackToAnOwnerOnlyFileWithoutASecretService) {
    // No session bus here, so no secret service can answer (as on the build machines).
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvara-test-bus", 1);
    TempDir dir;
    const auto owned = std::make_shared<KeychainTokenStore>(dir / "account" / "session.json", "Kelvara Desktop tests");
    auto& store = *owned;
    EXPECT_FALSE(runSync(store.load()));
    runSync(store.save({.username = "u", .idToken = "i", .accessToken = "a", .refreshToken = "r"}));
    EXPECT_TRUE(store.usesFile());
    struct stat status {};
    ASSERT_EQ(::stat((dir / "account" / "session.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(runSync(store.load())->refreshToken, "r");
    runSync(store.clear());
    EXPECT_FALSE(runSync(store.load()));
    EXPECT_FALSE(std::filesystem::exists(dir / "account" / "session.json"));
}

TEST(KeychainTokenStore, anOperationKeepsTheStoreAfterItsOwnerLetGo) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvara-test-bus", 1);
    TempDir dir;
    auto owned = std::make_shared<KeychainTokenStore>(dir / "session.json", "Kelvara Desktop tests");
    auto saving = owned->save({.username = "u", .idToken = "i", .accessToken = "a", .refreshToken = "r"});
    owned.reset();
    runSync(std::move(saving));
    EXPECT_TRUE(std::filesystem::exists(dir / "session.json"));
}
