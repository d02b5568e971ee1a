#include "cloud/vehicle_lookup_service.h"

#include "core/async.h"
#include "core/error.h"
#include "cloud/auth_session_service.h"
#include "cloud/aws/dynamodb_attributes.h"
#include "cloud/aws/dynamodb_client.h"
#include "cloud/vehicle_lookup_normalizers.h"
#include "journal/logger_service.h"
#include "journal/shared_diagnostic_logger.h"
#include "models/vehicle_catalogue.h"

#include <utility>

namespace kelvara {
namespace {

/// Why a lookup service's HTTP answer other than 200 failed: 401 and 403 are that service's
/// `refused`, 404 knows no such registration, anything else is a failed lookup.
ErrorReason lookupRefusal(int status, ErrorReason refused) {
    if (status == 401 || status == 403) {
        return refused;
    }
    return status == 404 ? ErrorReason::registrationNotFound : ErrorReason::lookupFailed;
}

/// What one cache access needs, gathered before its first wait: an access abandoned after its
/// time limit may still be running when the lookup (and even the service) is gone.
struct CacheAccess {
    AuthSessionService* auth;
    std::shared_ptr<HttpClient> http;
    DynamoDbLocation location;
};

CacheAccess cacheAccess(AuthSessionService& auth, std::shared_ptr<HttpClient> http, DynamoDbLocation location) {
    return CacheAccess{&auth, std::move(http), std::move(location)};
}

[[nodiscard]] QCoro::Task<std::unique_ptr<DynamoDbClient>> cacheClient(CacheAccess access) {
    auto credentialsTask = access.auth->credentials();
    const CognitoAuthSession session = co_await std::move(credentialsTask);
    const AwsCredentials& credentials = session.credentials.value();
    co_return std::make_unique<DynamoDbClient>(access.http, access.location, credentials, session.serviceClock);
}

Json plateKeyValues(const std::string& plate) {
    return Json{{":lp", toAttributeValue(plate)}};
}

[[nodiscard]] QCoro::Task<std::optional<Json>> queryCachedRecord(CacheAccess access, std::string table,
                                                                 std::string plate) {
    auto cacheClientTask = cacheClient(std::move(access));
    const std::unique_ptr<DynamoDbClient> client = co_await std::move(cacheClientTask);
    Json values = plateKeyValues(plate);
    auto queryTask = client->query(std::move(table), "license_plate = :lp", std::move(values), 1);
    const std::vector<Json> items = co_await std::move(queryTask);
    if (items.empty()) {
        co_return std::nullopt;
    }
    co_return fromAttributeMap(items.front());
}

[[nodiscard]] QCoro::Task<> putCachedRecord(CacheAccess access, std::string table, Json record) {
    auto cacheClientTask = cacheClient(std::move(access));
    const std::unique_ptr<DynamoDbClient> client = co_await std::move(cacheClientTask);
    Json item = toAttributeMap(record);
    auto putItemTask = client->putItem(std::move(table), std::move(item));
    co_await std::move(putItemTask);
}

Json countryData(const std::string& country) {
    return Json{{"country", country}};
}

Json cacheData(const std::string& country, const std::string& table) {
    return Json{{"country", country}, {"table", table}};
}

Json responseData(const std::string& country, int status) {
    return Json{{"country", country}, {"status_code", status}};
}

std::string textMember(const Json& record, const char* key) {
    const auto found = record.find(key);
    return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Json completedData(const Json& record) {
    std::string model = textMember(record, "model");
    return Json{{"brand", textMember(record, "brand")},
                {"model", model.empty() ? textMember(record, "series") : std::move(model)}};
}

HttpRequest vehicleDataRequest(const VehicleDataServiceSettings& service, const std::string& plate,
                               const std::string& country) {
    const std::string region = country == "Norway" ? "n" : "s";
    return HttpRequest{
        .method = "GET",
        .url = service.origin + "/v3/app/" + service.accountIdentifier + "/license-plate/" + region + "/" + plate,
        .headers = {{"x-auth-identifier", service.accountIdentifier},
                    {"x-auth-key", service.apiKey},
                    {"Accept", "application/json"},
                    {"Accept-Language", "en"}},
        .timeout = VehicleLookupService::kVehicleDataTimeout,
    };
}

HttpRequest openDataRequest(const std::string& origin, const std::string& dataset, const std::string& plate) {
    return HttpRequest{
        .method = "GET",
        .url = origin + "/resource/" + dataset + ".json?kenteken=" + plate,
        .headers = {{"Accept", "application/json"}},
        .timeout = VehicleLookupService::kOpenDataTimeout,
    };
}

/// The answer's "result" when it says so; none for every other answer.
const Json* vehicleDataResult(const Json& answer) {
    if (!answer.is_object() || answer.value("success", Json()) != Json(true)) {
        return nullptr;
    }
    const auto result = answer.find("result");
    return result != answer.end() && result->is_object() ? &*result : nullptr;
}

bool hasUsableIdentity(const Json& record) {
    return !textMember(record, "brand").empty() && !textMember(record, "engine_type").empty() &&
           (!textMember(record, "series").empty() || !textMember(record, "model").empty());
}

} // namespace

VehicleLookupService::VehicleLookupService(AuthSessionService& auth, VehicleCatalogue& catalogue,
                                           DeploymentSettings settings, VehicleLookupOptions options)
    : m_auth(auth), m_catalogue(catalogue), m_settings(std::move(settings)), m_options(std::move(options)) {
    if (!m_options.httpFactory) {
        m_options.httpFactory = makeHttpClientFactory();
    }
    m_http = m_options.httpFactory();
}

VehicleLookupService::~VehicleLookupService() {
    m_http->close();
}

SharedDiagnosticLogger& VehicleLookupService::log() {
    return m_auth.logger().logger();
}

QCoro::Task<Json> VehicleLookupService::lookup(std::string plate, std::string country) {
    const auto guard = m_lifetime.guard();
    log().i("Vehicle lookup started", countryData(country));
    try {
        auto lookupRecordTask = lookupRecord(std::move(plate), std::move(country));
        const Json record = co_await std::move(lookupRecordTask);
        guard.require(kClosed);
        auto loadTask = m_catalogue.load();
        co_await std::move(loadTask);
        guard.require(kClosed);
        Json enriched = m_catalogue.enrichLookup(record);
        log().i("Vehicle lookup completed", completedData(enriched));
        co_return enriched;
    } catch (...) {
        if (!guard) {
            // Whatever the abandoned wait ended with, its caller learns why it ended.
            throw StateError(kClosed);
        }
        log().w("Vehicle lookup failed", std::nullopt, std::current_exception());
        throw;
    }
}

QCoro::Task<Json> VehicleLookupService::lookupRecord(std::string typedPlate, std::string country) {
    if (!m_auth.signedIn()) {
        throw StateError("Please sign in first.", ErrorReason::sessionUnverified);
    }
    const std::string plate = normalizeRegistrationPlate(typedPlate);
    const std::optional<std::string> table = m_settings.cacheTable(country);
    if (!table) {
        throw StateError("Registration lookup is unavailable for this market. Use manual selection.",
                         ErrorReason::lookupFailed);
    }
    const auto guard = m_lifetime.guard();
    auto readCacheTask = readCache(*table, plate, country);
    std::optional<Json> cached = co_await std::move(readCacheTask);
    guard.require(kClosed);
    if (cached) {
        log().i("Vehicle found in DynamoDB cache", countryData(country));
        (*cached)["license_plate"] = plate;
        (*cached)["lookup_country"] = country;
        co_return std::move(*cached);
    }
    if (country == "Netherlands") {
        auto lookupRdwTask = lookupRdw(plate);
        co_return co_await std::move(lookupRdwTask);
    }
    if (country == "Sweden" || country == "Norway") {
        auto lookupTavrelTask = lookupTavrel(plate, country, *table);
        co_return co_await std::move(lookupTavrelTask);
    }
    throw StateError("No cached vehicle found. Fresh " + country +
                         " lookup needs the company lookup proxy; use manual selection for this test.",
                     ErrorReason::lookupNotConfigured);
}

QCoro::Task<std::optional<Json>> VehicleLookupService::readCache(std::string table, std::string plate,
                                                                 std::string country) {
    const auto guard = m_lifetime.guard();
    std::shared_ptr<HttpClient> http = m_options.httpFactory();
    try {
        CacheAccess access = cacheAccess(m_auth, http, m_settings.cacheLocation());
        auto withTimeoutTask = withTimeout(queryCachedRecord(std::move(access), table, plate), m_options.cacheTimeout,
                                           "Vehicle cache read", *m_options.clock);
        std::optional<Json> cached = co_await std::move(withTimeoutTask);
        co_return cached;
    } catch (...) {
        // Abandoned or failed: nothing of the read may go on in the background.
        http->close();
        guard.require(kClosed);
        log().w("Vehicle cache could not be read; trying fresh lookup", cacheData(country, table),
                std::current_exception());
    }
    co_return std::nullopt;
}

QCoro::Task<> VehicleLookupService::writeCache(std::string table, Json record, std::string country) {
    const auto guard = m_lifetime.guard();
    std::shared_ptr<HttpClient> http = m_options.httpFactory();
    try {
        CacheAccess access = cacheAccess(m_auth, http, m_settings.cacheLocation());
        auto withTimeoutTask = withTimeout(putCachedRecord(std::move(access), table, std::move(record)),
                                           m_options.cacheTimeout, "Vehicle cache write", *m_options.clock);
        co_await std::move(withTimeoutTask);
        guard.require(kClosed);
        log().i("Fresh vehicle cached in DynamoDB", countryData(country));
    } catch (...) {
        http->close();
        guard.require(kClosed);
        log().w("Vehicle found; cache write failed", std::nullopt, std::current_exception());
    }
}

QCoro::Task<Json> VehicleLookupService::lookupTavrel(std::string plate, std::string country, std::string table) {
    const VehicleDataServiceSettings service = m_settings.vehicleDataService();
    HttpRequest request = vehicleDataRequest(service, plate, country);
    log().i("Fetching vehicle from " + service.providerName, countryData(country));
    const auto guard = m_lifetime.guard();
    auto sendTask = m_http->send(std::move(request));
    const HttpResponse response = co_await std::move(sendTask);
    guard.require(kClosed);
    log().d(service.providerName + " response received", responseData(country, response.status));
    if (response.status != 200) {
        throw StateError(service.providerName + " registration lookup HTTP " + std::to_string(response.status) + ".",
                         lookupRefusal(response.status, ErrorReason::lookupServiceRefused));
    }
    const Json answer = parseJson(response.body.toStdString(), service.providerName + " answer");
    const Json* result = vehicleDataResult(answer);
    if (!result) {
        throw StateError("Registration not found.", ErrorReason::registrationNotFound);
    }
    Json record = normalizeTavrelVehicle(*result, plate);
    if (!hasUsableIdentity(record)) {
        throw StateError("Registration lookup returned no usable vehicle identity.", ErrorReason::lookupFailed);
    }
    auto writeCacheTask = writeCache(std::move(table), record, country);
    co_await std::move(writeCacheTask);
    record["lookup_country"] = country;
    co_return record;
}

QCoro::Task<Json> VehicleLookupService::lookupRdw(std::string plate) {
    const std::string origin = m_settings.openDataOrigin();
    const auto guard = m_lifetime.guard();
    auto vehicleRowsTask = openDataRows(origin, kOpenDataVehicles, plate);
    const Json vehicles = co_await std::move(vehicleRowsTask);
    guard.require(kClosed);
    if (vehicles.empty()) {
        throw StateError("Registration not found.", ErrorReason::registrationNotFound);
    }
    if (!vehicles[0].is_object()) {
        throw FormatError("The RDW vehicle row is not a JSON object.");
    }
    auto fuelRowsTask = openDataRows(origin, kOpenDataFuels, plate);
    const Json fuels = co_await std::move(fuelRowsTask);
    co_return normalizeRdwVehicle(vehicles[0], fuels, plate);
}

QCoro::Task<Json> VehicleLookupService::openDataRows(std::string origin, std::string dataset, std::string plate) {
    auto sendTask = m_http->send(openDataRequest(origin, dataset, plate));
    const HttpResponse response = co_await std::move(sendTask);
    if (response.status != 200) {
        throw StateError("RDW lookup HTTP " + std::to_string(response.status) + ".",
                         lookupRefusal(response.status, ErrorReason::lookupAccessDenied));
    }
    Json rows = parseJson(response.body.toStdString(), "RDW " + dataset + " answer");
    if (!rows.is_array()) {
        throw FormatError("The RDW " + dataset + " answer is not a JSON list.");
    }
    co_return rows;
}

} // namespace kelvara
