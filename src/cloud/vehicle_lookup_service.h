#pragma once

#include "core/async.h"
#include "core/clock.h"
#include "core/deployment_settings.h"
#include "core/json.h"
#include "cloud/vehicle_lookup_settings.h"
#include "platform/http/http_client.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kelvara {

class AuthSessionService;
class SharedDiagnosticLogger;
class VehicleCatalogue;

struct VehicleLookupOptions {
    HttpClientFactory httpFactory{}; ///< default: the platform client
    Clock* clock{&Clock::system()};
    /// How long one cache read or write may take before it is abandoned (a read then counts as a
    /// miss).
    std::chrono::milliseconds cacheTimeout{std::chrono::seconds(10)};
};

/// Turns a registration plate and its country into a registration lookup record enriched from
/// the vehicle catalogue: from the country's cache table first, then for Sweden and Norway from
/// the vehicle-data service (fresh answers are written back), for the Netherlands from the open
/// data; Denmark is served from the cache only. Cache failures never stop a lookup.
///
/// The account session and the catalogue outlive the service. The service may be destroyed while
/// lookups wait: each then ends with StateError(kClosed) and touches nothing of the service.
class VehicleLookupService {
public:
    static constexpr const char* kClosed = "The registration lookup was cancelled: its service closed.";
    static constexpr std::chrono::seconds kVehicleDataTimeout{25};
    static constexpr std::chrono::seconds kOpenDataTimeout{20};
    static constexpr const char* kOpenDataVehicles = "m9d7-ebf2";
    static constexpr const char* kOpenDataFuels = "8ys7-d773";

    VehicleLookupService(AuthSessionService& auth, VehicleCatalogue& catalogue, DeploymentSettings settings,
                         VehicleLookupOptions options = {});
    VehicleLookupService(const VehicleLookupService&) = delete;
    VehicleLookupService& operator=(const VehicleLookupService&) = delete;
    ~VehicleLookupService();

    /// The enriched record of `plate` (as typed) in `country` (Sweden, Denmark, Netherlands or
    /// Norway). Every failure is logged and passed on; its text names the reason in the words the
    /// window's messages are chosen by.
    [[nodiscard]] QCoro::Task<Json> lookup(std::string plate, std::string country);

private:
    [[nodiscard]] QCoro::Task<Json> lookupRecord(std::string typedPlate, std::string country);
    /// The cached record, or none for a miss and for any failure of the read (logged).
    [[nodiscard]] QCoro::Task<std::optional<Json>> readCache(std::string table, std::string plate, std::string country);
    /// Stores a fresh record; a failure is logged and the record stays valid.
    [[nodiscard]] QCoro::Task<> writeCache(std::string table, Json record, std::string country);
    [[nodiscard]] QCoro::Task<Json> lookupTavrel(std::string plate, std::string country, std::string table);
    [[nodiscard]] QCoro::Task<Json> lookupRdw(std::string plate);
    [[nodiscard]] QCoro::Task<Json> openDataRows(std::string origin, std::string dataset, std::string plate);
    SharedDiagnosticLogger& log();

    AuthSessionService& m_auth;
    VehicleCatalogue& m_catalogue;
    VehicleLookupSettings m_settings;
    VehicleLookupOptions m_options;
    std::shared_ptr<HttpClient> m_http;
    Lifetime m_lifetime; ///< last, so guards end before any other member
};

} // namespace kelvara
