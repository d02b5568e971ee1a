#include "localcloud/vehicle_data_api.h"

#include "localcloud/api_request.h"

#include <QUrlQuery>

namespace kelvara::localcloud {
namespace {

constexpr const char* kOpenDataVehicles = "m9d7-ebf2";
constexpr const char* kOpenDataFuels = "8ys7-d773";
constexpr std::size_t kMaxPlateLength = 16;

const DemoVehicle* vehicleOf(const std::string& plate) {
    for (const DemoVehicle& vehicle : demoVehicles()) {
        if (vehicle.plate == plate) {
            return &vehicle;
        }
    }
    return nullptr;
}

Json attribute(const char* name, double value, const char* unit) {
    return Json{{"name", name}, {"values", Json::array({value})}, {"unit", unit}};
}

Json vehicleDataResult(const DemoVehicle& vehicle) {
    Json battery{
        {"name", "Battery"},
        {"values", Json::array({"Li-ion"})},
        {"attributes", Json::array({attribute("Electric: Battery Capacity, Net", vehicle.netCapacityKwh, "kWh"),
                                    attribute("Electric: Battery Capacity, Gross", vehicle.grossCapacityKwh, "kWh")})}};
    return Json{{"brand", vehicle.brand},
                {"series", vehicle.series},
                {"model", vehicle.model},
                {"generation", 1},
                {"car_name", vehicle.brand + " " + vehicle.series},
                {"engine_type", "Electric"},
                {"vin", vehicle.vin},
                {"variant", ""},
                {"variant_label", nullptr},
                {"model_year", std::to_string(vehicle.modelYear)},
                {"manufacture_date", nullptr},
                {"attributes", Json::array({battery})}};
}

Json openDataVehicleRow(const DemoVehicle& vehicle) {
    return Json{{"kenteken", vehicle.plate},
                {"voertuigsoort", "Personenauto"},
                {"merk", vehicle.brand},
                {"handelsbenaming", vehicle.model},
                {"datum_eerste_toelating", std::to_string(vehicle.modelYear) + "0301"}};
}

Json openDataFuelRow(const DemoVehicle& vehicle) {
    return Json{
        {"kenteken", vehicle.plate}, {"brandstof_volgnummer", "1"}, {"brandstof_omschrijving", "Elektriciteit"}};
}

} // namespace

const std::vector<DemoVehicle>& demoVehicles() {
    static const std::vector<DemoVehicle> kVehicles{
        {"KLV001", "Volvo", "EX40", "EX40 Twin Motor", "YV1XZK9V0P2012345", 2025, 79.0, 82.0},
        {"KLV002", "Mercedes-Benz", "EQE", "EQE 350+", "W1K2970BENCH00001", 2022, 90.6, 96.0},
        {"KLV003", "Renault", "Megane E-Tech", "Megane E-Tech EV60", "VF1MEGANE0BENCH01", 2023, 60.0, 64.0},
    };
    return kVehicles;
}

VehicleDataApi::VehicleDataApi(std::string accountIdentifier, std::string apiKey)
    : m_accountIdentifier(std::move(accountIdentifier)), m_apiKey(std::move(apiKey)) {}

std::optional<HttpReply> VehicleDataApi::route(const HttpRequestSeen& request) const {
    if (const auto below = routeBelow(request, "/v3/app/" + m_accountIdentifier + "/license-plate")) {
        return vehicleData(request, *below);
    }
    if (routeBelow(request, "/resource")) {
        const std::string route = request.route();
        for (const char* dataset : {kOpenDataVehicles, kOpenDataFuels}) {
            if (route == std::string("/resource/") + dataset + ".json") {
                return openData(request, dataset);
            }
        }
        return messageReply(404, "Not Found");
    }
    return std::nullopt;
}

HttpReply VehicleDataApi::vehicleData(const HttpRequestSeen& request, const std::string& below) const {
    if (request.header("x-auth-identifier") != m_accountIdentifier || request.header("x-auth-key") != m_apiKey) {
        return messageReply(401, "Unauthorized");
    }
    // "/<region>/<plate>" with the region "s" (Sweden) or "n" (Norway).
    const bool shaped = below.size() > 3 && below[0] == '/' && (below[1] == 's' || below[1] == 'n') && below[2] == '/';
    const std::string plate = shaped ? below.substr(3) : std::string();
    if (plate.empty() || plate.size() > kMaxPlateLength) {
        return messageReply(400, "The request names no registration plate.");
    }
    const DemoVehicle* vehicle = vehicleOf(plate);
    if (!vehicle) {
        return HttpReply::json(200, dumpCompact(Json{{"success", false}, {"message", "No vehicle found."}}));
    }
    return HttpReply::json(200, dumpCompact(Json{{"success", true}, {"result", vehicleDataResult(*vehicle)}}));
}

HttpReply VehicleDataApi::openData(const HttpRequestSeen& request, const std::string& dataset) const {
    const auto query = request.path.find('?');
    const QUrlQuery parameters(
        QString::fromStdString(query == std::string::npos ? "" : request.path.substr(query + 1)));
    const std::string plate = parameters.queryItemValue("kenteken").toStdString();
    if (plate.empty() || plate.size() > kMaxPlateLength) {
        return messageReply(400, "The request names no registration plate.");
    }
    Json rows = Json::array();
    if (const DemoVehicle* vehicle = vehicleOf(plate)) {
        rows.push_back(dataset == kOpenDataVehicles ? openDataVehicleRow(*vehicle) : openDataFuelRow(*vehicle));
    }
    return HttpReply::json(200, dumpCompact(rows));
}

} // namespace kelvara::localcloud
