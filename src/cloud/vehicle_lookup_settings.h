#pragma once

#include "core/deployment_settings.h"
#include "cloud/aws/dynamodb_client.h"

#include <optional>
#include <string>

namespace kelvara {

/// The vehicle-data service as the deployment names it. The API key is a secret.
struct VehicleDataServiceSettings {
    std::string origin;            ///< "https://host[:port]"
    std::string apiKey;            ///< 32 ASCII letters and digits
    std::string accountIdentifier; ///< the maker's account at the service, a path segment
    std::string providerName;      ///< the service's display name in texts
};

/// The registration lookup's settings in `deployment.json`. Each is read when a lookup needs it,
/// so a missing one fails only the lookups that use it, with a StateError naming it (never
/// quoting the key's value).
class VehicleLookupSettings {
public:
    static constexpr const char* kCacheRegion = "registrationCacheRegion";
    static constexpr const char* kCacheEndpoint = "registrationCacheEndpoint"; ///< optional
    static constexpr const char* kCacheTables = "registrationCacheTables";     ///< optional: country text → table
    static constexpr const char* kVehicleDataOrigin = "vehicleDataOrigin";
    static constexpr const char* kVehicleDataApiKey = "vehicleDataApiKey";
    static constexpr const char* kVehicleDataAccount = "vehicleDataAccountIdentifier";
    static constexpr const char* kVehicleDataProvider = "vehicleDataProviderName";
    static constexpr const char* kOpenDataOrigin = "rdwOpenDataOrigin";

    explicit VehicleLookupSettings(DeploymentSettings settings) : m_settings(std::move(settings)) {}

    /// The cache table of a country text; none when the deployment keeps none for it. Without
    /// the setting, Sweden, Denmark, the Netherlands and Norway have the shipped tables.
    std::optional<std::string> cacheTable(const std::string& country) const;
    DynamoDbLocation cacheLocation() const;
    VehicleDataServiceSettings vehicleDataService() const;
    std::string openDataOrigin() const;

private:
    DeploymentSettings m_settings;
};

} // namespace kelvara
