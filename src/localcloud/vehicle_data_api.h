#pragma once

#include "core/json.h"
#include "localcloud/local_https_server.h"

#include <optional>
#include <string>
#include <vector>

namespace kelvara::localcloud {

/// One vehicle of the demonstration table, found by its registration plate.
struct DemoVehicle {
    std::string plate; ///< as the lookup normalises it: upper case, no blanks
    std::string brand;
    std::string series;
    std::string model;
    std::string vin;
    int modelYear{};
    double netCapacityKwh{};
    double grossCapacityKwh{};
};

/// The demonstration vehicles: a Volvo, a Mercedes-Benz and a Renault, each a model and variant that
/// the catalogue and a shipped profile know, so that a looked-up plate leads to a vehicle that can be tested.
const std::vector<DemoVehicle>& demoVehicles();

/// The registration lookup's vehicle-data service ("/v3/app/<account>/license-plate/<s|n>/
/// <plate>", checked against the account and key it was given) and the open-data datasets of
/// the Dutch lookup ("/resource/<dataset>.json?kenteken=<plate>"), both answering from the
/// demonstration table. An unknown plate gets the answer the lookup reads as not found.
class VehicleDataApi {
public:
    VehicleDataApi(std::string accountIdentifier, std::string apiKey);

    std::optional<HttpReply> route(const HttpRequestSeen& request) const;

private:
    HttpReply vehicleData(const HttpRequestSeen& request, const std::string& below) const;
    HttpReply openData(const HttpRequestSeen& request, const std::string& dataset) const;

    std::string m_accountIdentifier;
    std::string m_apiKey;
};

} // namespace kelvara::localcloud
