#include "cloud/vehicle_lookup_settings.h"

#include "core/error.h"

#include <regex>

namespace kelvara {
namespace {

void requireSettingPattern(const std::string& value, const char* pattern, const std::string& key,
                           const std::string& expected) {
    if (!std::regex_match(value, std::regex(pattern))) {
        throw StateError("Deployment setting \"" + key + "\" must be " + expected + ".");
    }
}

/// The tables the registration cache keeps per country, used when the deployment names none.
const Json& shippedCacheTables() {
    static const Json tables = {{"Sweden", "VehicleDatabase"},
                                {"Denmark", "VehicleDatabaseDK"},
                                {"Netherlands", "VehicleDatabaseNL"},
                                {"Norway", "VehicleDatabaseNO"}};
    return tables;
}

} // namespace

std::optional<std::string> VehicleLookupSettings::cacheTable(const std::string& country) const {
    const Json& tables = m_settings.find(kCacheTables) ? m_settings.requireObject(kCacheTables) : shippedCacheTables();
    const Json* table = optionalMember(tables, country);
    if (!table) {
        return std::nullopt;
    }
    const std::string key = std::string(kCacheTables) + "." + country;
    requireSettingPattern(table->is_string() ? table->get<std::string>() : std::string(), "[A-Za-z0-9_.-]{3,255}", key,
                          "a table name");
    return table->get<std::string>();
}

DynamoDbLocation VehicleLookupSettings::cacheLocation() const {
    const Json* endpoint = m_settings.find(kCacheEndpoint);
    return DynamoDbLocation::of(m_settings.requireText(kCacheRegion),
                                endpoint ? std::optional(m_settings.requireText(kCacheEndpoint)) : std::nullopt,
                                "registration cache");
}

VehicleDataServiceSettings VehicleLookupSettings::vehicleDataService() const {
    VehicleDataServiceSettings service{
        .origin = requireSecureOrigin(m_settings.requireText(kVehicleDataOrigin)),
        .apiKey = m_settings.requireText(kVehicleDataApiKey),
        .accountIdentifier = m_settings.requireText(kVehicleDataAccount),
        .providerName = m_settings.requireText(kVehicleDataProvider),
    };
    // Checked because both travel in the request (header and path); the key is never quoted.
    requireSettingPattern(service.apiKey, "[A-Za-z0-9]{32}", kVehicleDataApiKey, "32 ASCII letters and digits");
    requireSettingPattern(service.accountIdentifier, "[A-Za-z0-9._-]{1,64}", kVehicleDataAccount,
                          "1 to 64 letters, digits, dots, hyphens or underscores");
    return service;
}

std::string VehicleLookupSettings::openDataOrigin() const {
    return requireSecureOrigin(m_settings.requireText(kOpenDataOrigin));
}

} // namespace kelvara
