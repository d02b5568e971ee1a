/*
 * Tests how VehicleLookupSettings reads a deployment's settings JSON: the cache table for each
 * country, the cache region and endpoint, the vehicle data service and the open data origin.
 * complete() builds a full settings document, and with() changes or removes one key of it, so each
 * case varies a single setting. Building the settings never fails on a bad value; the error is
 * thrown by the reader that needs that value. Each error text must name the setting and must never
 * contain the API key.
 */
#include "cloud/vehicle_lookup_settings.h"
#include "core/error.h"
#include "kit/thrown_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using namespace kelvara::test;
using testing::HasSubstr;
using testing::Not;

namespace {

// A valid key of 32 letters and digits; the error cases check that no thrown text contains it.
constexpr const char* kSettingsApiKey = "Zq8Vd41LmT0pXw7RcY2bN5kH9sJ3fA6e";

// Has no registrationCacheEndpoint, so the endpoint comes from the region, and vehicleDataOrigin
// ends in a slash that the service origin drops.
Json complete() {
    return parseJson(std::string(R"({"registrationCacheRegion": "eu-north-1",
        "registrationCacheTables": {"Sweden": "VehicleDatabase", "Norway": "VehicleDatabaseNO"},
        "vehicleDataOrigin": "https://vehicle-data.example/", "vehicleDataApiKey": ")") +
                     kSettingsApiKey + R"(",
        "vehicleDataAccountIdentifier": "marrowind", "vehicleDataProviderName": "Tavrel",
        "rdwOpenDataOrigin": "https://opendata.example"})");
}

// A discarded Json is the sign to erase the key; any other value replaces or adds it.
VehicleLookupSettings with(const char* key, Json value) {
    Json values = complete();
    if (value.is_discarded()) {
        values.erase(key);
    } else {
        values[key] = std::move(value);
    }
    // Must not throw even for a bad value, because the error test calls with() outside thrownText.
    return VehicleLookupSettings(DeploymentSettings::fromJson(values));
}

} // namespace

TEST(VehicleLookupSettings, readsTheDeploymentsServicesAndTables) {
    const VehicleLookupSettings settings(DeploymentSettings::fromJson(complete()));
    EXPECT_EQ(settings.cacheTable("Norway"), "VehicleDatabaseNO");
    // Denmark has a shipped table, yet it is absent here: configured tables replace the shipped
    // set rather than adding to it.
    EXPECT_EQ(settings.cacheTable("Denmark"), std::nullopt);
    const auto location = settings.cacheLocation();
    EXPECT_EQ(location.region, "eu-north-1");
    // With no endpoint set, the endpoint is built from the region as
    // dynamodb.<region>.amazonaws.com with a trailing slash.
    EXPECT_EQ(location.endpoint.toString().toStdString(), "https://dynamodb.eu-north-1.amazonaws.com/");
    const auto service = settings.vehicleDataService();
    EXPECT_EQ(service.origin, "https://vehicle-data.example");
    EXPECT_EQ(service.apiKey, kSettingsApiKey);
    EXPECT_EQ(service.providerName, "Tavrel");
    EXPECT_EQ(settings.openDataOrigin(), "https://opendata.example");
}

TEST(VehicleLookupSettings, aMissingOrMalformedSettingIsNamedAndTheKeyNeverQuoted) {
    // Passed as a case value, this removes the key, which tests the "is not set" messages.
    const Json discarded(Json::value_t::discarded);
    struct Case {
        const char* key;
        Json value;
        // Calls the one accessor that reads the broken key, so the error is raised where it would
        // be in use.
        std::function<void(const VehicleLookupSettings&)> read;
        const char* error;
    };
    const auto tables = [](const VehicleLookupSettings& s) { (void)s.cacheTable("Sweden"); };
    const auto cache = [](const VehicleLookupSettings& s) { (void)s.cacheLocation(); };
    const auto service = [](const VehicleLookupSettings& s) { (void)s.vehicleDataService(); };
    // Each error entry is a substring. The endpoint case adds a key that complete() lacks. The
    // plain-http origin case checks only that a ClientException is thrown.
    const Case cases[] = {
        {"registrationCacheTables", "VehicleDatabase", tables, "\"registrationCacheTables\" must be a JSON object"},
        {"registrationCacheTables", parseJson(R"({"Sweden": "a b"})"), tables,
         "\"registrationCacheTables.Sweden\" must be a table name"},
        {"registrationCacheTables", parseJson(R"({"Sweden": 7})"), tables,
         "\"registrationCacheTables.Sweden\" must be a table name"},
        {"registrationCacheRegion", discarded, cache, "\"registrationCacheRegion\" is not set"},
        {"registrationCacheRegion", "north", cache, "registration cache region 'north' is malformed"},
        {"registrationCacheEndpoint", "http://tables.example", cache, "registration cache endpoint must use https"},
        {"vehicleDataApiKey", discarded, service, "\"vehicleDataApiKey\" is not set"},
        {"vehicleDataApiKey", std::string(kSettingsApiKey) + "\r\nX: y", service,
         "\"vehicleDataApiKey\" must be 32 ASCII letters and digits"},
        {"vehicleDataAccountIdentifier", "../admin", service, "\"vehicleDataAccountIdentifier\" must be"},
        {"vehicleDataProviderName", "", service, "\"vehicleDataProviderName\" must be a non-empty text"},
        {"vehicleDataOrigin", "http://vehicle-data.example", service, "ClientException"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const VehicleLookupSettings settings = with(c.key, c.value);
        const std::string text = thrownText([&] { c.read(settings); });
        EXPECT_THAT(text, HasSubstr(c.error));
        // This also holds in the case whose bad value contains the whole key followed by a header
        // injection.
        EXPECT_THAT(text, Not(HasSubstr(kSettingsApiKey)));
    }
}

// With the tables key removed, four countries get shipped tables and the rest get none.
TEST(VehicleLookupSettings, withoutTablesTheShippedTablesServeTheirCountries) {
    const VehicleLookupSettings settings = with("registrationCacheTables", Json(Json::value_t::discarded));
    EXPECT_EQ(settings.cacheTable("Sweden"), "VehicleDatabase");
    EXPECT_EQ(settings.cacheTable("Denmark"), "VehicleDatabaseDK");
    EXPECT_EQ(settings.cacheTable("Netherlands"), "VehicleDatabaseNL");
    EXPECT_EQ(settings.cacheTable("Norway"), "VehicleDatabaseNO");
    EXPECT_EQ(settings.cacheTable("Germany"), std::nullopt);
    EXPECT_EQ(settings.cacheTable("sweden"), std::nullopt) << "country texts are matched as written";
}
