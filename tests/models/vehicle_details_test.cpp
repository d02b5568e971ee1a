#include "models/input_rules.h"
#include "models/vehicle_details.h"

#include <gtest/gtest.h>

using namespace kelvara;
using namespace std::chrono;

TEST(VehicleDetails, manualChoiceGivesTheGoldenReportData) {
    VehicleDetails details;
    details.brand = "Volvo";
    details.model = "EX30";
    details.vin = " yv1xzk7v1p2000001 ";
    details.licensePlate = " ABC123 ";
    details.manufactureDate = "2023-02-29";
    details.modelYear = 2023;
    details.attributes = parseJson(R"json({
        "Electric: Battery Capacity, Gross": {"authority_value": 77, "value": 75},
        "Electric: Battery Capacity, Net": [64, 64],
        "Electric Range": [400, 450],
        "EV Battery (milage)": 160000,
        "drivetrain": ["AWD", "AWD"]})json");
    EXPECT_EQ(dumpCompact(details.toReportData()),
              R"({"brand":"Volvo","model":"EX30","vin":"YV1XZK7V1P2000001","license_plate":"ABC123",)"
              R"("car_name":"Volvo EX30","variant_label":"","model_year":2023,"manufacture_date":"2023-00-00",)"
              R"("manufacture_date_precision":"year","manufacture_date_source":"selected_model_year",)"
              R"("actual_manufacture_date":null,"engine_type":"Electric","manual_selection":true,)"
              R"("automatic_vin_selection":false,"battery_capacity_gross":77,"battery_capacity_net":64,)"
              R"("charge_ac_time_min":null,"charge_ac_time_h":null,"charge_ac_power":null,"charge_dc_time_min":null,)"
              R"("charge_dc_power":null,"electric_range":null,"insurance_milage":160000,"insurance_years":null,)"
              R"("drivetrain":["AWD","AWD"]})");
}

TEST(VehicleDetails, lookupDataTravelsAndKeepsItsKeyPlaces) {
    VehicleDetails details;
    details.brand = "Mercedes-Benz";
    details.model = "EQA";
    details.variantLabel = "EQA 250+";
    details.vin = "W1N2437011J000001";
    details.manufactureDate = "2022-05-17";
    details.catalogueVariantId = "eqa-250";
    details.catalogueSource = parseJson(R"({"source":"catalogue"})");
    details.lookupData = parseJson(R"({"vin":"OLD","color":"blue","car_name":"Looked up","model_year":"2021",
                                       "latest_mileage":{"date":"2024-01-02","km":12000}})");
    const Json report = details.toReportData();
    EXPECT_EQ(dumpCompact(report),
              R"({"vin":"W1N2437011J000001","color":"blue","car_name":"Mercedes-Benz EQA 250+","model_year":2021,)"
              R"("latest_mileage":{"date":"2024-01-02","km":12000},"brand":"Mercedes-Benz","model":"EQA",)"
              R"("license_plate":"","variant_label":"EQA 250+","manufacture_date":"2022-05-17",)"
              R"("manufacture_date_precision":"day","manufacture_date_source":"registration_provider",)"
              R"("actual_manufacture_date":"2022-05-17","catalogue_variant_id":"eqa-250",)"
              R"("catalogue_source":{"source":"catalogue"},"engine_type":"Electric","manual_selection":false,)"
              R"("automatic_vin_selection":false,"battery_capacity_gross":null,"battery_capacity_net":null,)"
              R"("charge_ac_time_min":null,"charge_ac_time_h":null,"charge_ac_power":null,"charge_dc_time_min":null,)"
              R"("charge_dc_power":null,"electric_range":null,"insurance_milage":null,"insurance_years":null,)"
              R"("drivetrain":null,"latest_mileage_date_db":"2024-01-02","latest_mileage_km_db":12000})");

    details.variantLabel.clear();
    EXPECT_EQ(details.toReportData()["car_name"], "Looked up") << "the lookup's car name beats brand and model";
    details.lookupData = Json::object();
    details.manufactureDate.clear();
    const Json manual = details.toReportData();
    EXPECT_EQ(manual["car_name"], "Mercedes-Benz EQA");
    EXPECT_TRUE(manual["manufacture_date"].is_null()) << "no model year and no valid date";
    EXPECT_TRUE(manual["model_year"].is_null());
}

TEST(ValidManufactureDate, realDatesFrom1990UpToToday) {
    const year_month_day today{year{2026} / 12 / 15};
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"2024-02-29", true},  {"2026-12-15", true},   {"1990-01-01", true},        {"2026-12-16", false},
        {"1989-12-31", false}, {"2023-02-29", false},  {"2023-02-30", false},       {"2023-13-01", false},
        {"2023-1-01", false},  {" 2023-01-01", false}, {"2023-01-01T00:00", false}, {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validManufactureDate(c.text, today), c.valid) << c.text;
    }
    EXPECT_TRUE(validManufactureDate(formatDate(localToday())));
}
