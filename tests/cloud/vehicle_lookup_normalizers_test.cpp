/*
 * Checks the normalisers that key a typed registration and turn either the vehicle-data service's
 * answer or the open-data vehicle and fuel rows into one vehicle record. A plate that fails is
 * refused with a fixed invalid-argument text. Whole records are compared against answers stored in
 * the source tree. Single members are then probed one table of cases at a time: mileage in
 * kilometres, model year, electric range, brand, series, engine type and dates. SCOPED_TRACE names
 * each case in failures.
 */
#include "cloud/vehicle_lookup_normalizers.h"
#include "core/error.h"
#include "kit/thrown_text.h"
#include "kelvara_build_paths.h"

#include <QFile>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

using namespace kelvara;
using namespace kelvara::test;

namespace {

// Reads a stored answer from the source tree, so answers are not copied into the build. A failed
// open is reported with the file name but does not stop the test by itself.
Json answer(const char* name) {
    QFile file(QString::fromStdString(
        (std::filesystem::path(KELVARA_SOURCE_DIR) / "tests/cloud/lookup_answers" / name).string()));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return parseJson(file.readAll().toStdString(), name);
}

// Builds a minimal service result holding only a brand and the given mileage. The mileage is
// parsed as JSON, so a case can pass an object with missing, null or odd members.
Json withMileage(const char* mileage) {
    Json result = parseJson(R"({"brand":"Volvo"})");
    result["latest_mileage"] = parseJson(mileage);
    return result;
}

} // namespace

TEST(RegistrationPlate, isKeyedWithoutBlanksAndHyphensInUpperCase) {
    struct Case {
        const char* typed;
        const char* plate; ///< none: refused
    };
    // Once blanks and hyphens are stripped, accepted lengths run from 2 ("--a-b--" gives "AB") to
    // 12. Thirteen characters are refused, and so is a lone letter, even one padded with blanks
    // and a hyphen ("a - "). Underscores and dots are refused too.
    const Case cases[] = {
        {"ab 12-345", "AB12345"},
        {" abc\t123\n", "ABC123"},
        {"AB\xC2\xA0"
         "123",
         "AB123"}, // a no-break space pasted from a document
        {"--a-b--", "AB"},
        {"ABCDEFGHIJ12", "ABCDEFGHIJ12"},
        {"A", nullptr},
        {"a - ", nullptr},
        {"ABCDEFGHIJ123", nullptr},
        {"AB_123", nullptr},
        {"AB.123", nullptr},
        {"\xC3\xB6"
         "AB123",
         nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        if (c.plate) {
            EXPECT_EQ(normalizeRegistrationPlate(c.typed), c.plate);
        } else {
            // thrownText catches the exception and returns its text, "Invalid argument(s): "
            // prefix included.
            EXPECT_EQ(thrownText([&] { (void)normalizeRegistrationPlate(c.typed); }),
                      "Invalid argument(s): Enter a valid registration number.");
        }
    }
}

// The expected JSON lists the members in the order the normaliser emits them. Worked numbers:
// "12000" in "Mil" becomes 120000 km. The electric range keeps both delivered values, with
// authority value 395 beside them.
TEST(VehicleDataNormalizer, aFullAnswerBecomesTheRecordInItsOrder) {
    // Only the answer's "result" member is normalised. The plate is passed apart and becomes the
    // last member, "license_plate".
    const Json record = normalizeTavrelVehicle(answer("vehicle_data_ex30.json")["result"], "ABC123");
    EXPECT_EQ(record, parseJson(R"({
        "brand": "Volvo", "series": "EX30", "model": "EX30 Single Motor Extended Range", "generation": "1",
        "car_name": "Volvo EX30", "engine_type": "Electric", "vin": "YV1XZK9V0RA000001",
        "variant": "Single Motor Extended Range", "variant_label": "", "model_year": 2024,
        "manufacture_date": "2023-11-20",
        "latest_mileage": {"value": "12000", "unit": "Mil", "date": "2025-03-01", "km": 120000},
        "attributes": {
            "drivetrain": "Rear-Wheel Drive",
            "Electric Range": {"value": [480, 395], "unit": "km", "authority_value": 395},
            "Battery": {"value": ["Li-ion", "NMC"], "unit": null},
            "Electric: Battery Capacity, Net": {"value": 64, "unit": "kWh", "authority_value": 64},
            "Electric: Battery Capacity, Gross": {"value": 69, "unit": "kWh"}
        },
        "license_plate": "ABC123"})"))
        << record.dump(2);
}

TEST(VehicleDataNormalizer, mileageGetsKilometresOnlyFromAKnownUnitAndAUsableNumber) {
    struct Case {
        const char* mileage;
        std::optional<double> km;
        bool integer{false};
    };
    // "mil" in any case multiplies by 10 and stays an integer: 12000 gives 120000. Miles multiply
    // by 1.609344, so 100 gives 160.9344. No unit means km, and zero counts. A negative value, an
    // unknown or empty unit, "12,000", or a null or missing value gives no km. A delivered "km"
    // wins, so 7 stays even beside 100 mil.
    const Case cases[] = {
        {R"({"value":"12000","unit":"mil"})", 120000, true}, {R"({"value":100,"unit":"miles"})", 160.9344},
        {R"({"value":" 100 ","unit":"MI"})", 160.9344},      {R"({"value":250})", 250, true},
        {R"({"value":"250.5","unit":"km"})", 250.5},         {R"({"value":0,"unit":"mil"})", 0, true},
        {R"({"value":-5,"unit":"km"})", std::nullopt},       {R"({"value":50,"unit":"hours"})", std::nullopt},
        {R"({"value":50,"unit":""})", std::nullopt},         {R"({"value":"12,000","unit":"km"})", std::nullopt},
        {R"({"value":null,"unit":"km"})", std::nullopt},     {R"({"unit":"km"})", std::nullopt},
        {R"({"km":7,"value":100,"unit":"mil"})", 7, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mileage);
        const Json mileage = normalizeTavrelVehicle(withMileage(c.mileage), "AB1")["latest_mileage"];
        // ASSERT stops the case here, so an absent "km" is never read below.
        ASSERT_EQ(mileage.contains("km"), c.km.has_value()) << mileage.dump();
        if (c.km) {
            EXPECT_DOUBLE_EQ(mileage["km"].get<double>(), *c.km);
            EXPECT_EQ(mileage["km"].is_number_integer(), c.integer);
        }
        // Everything delivered stays as it was.
        const Json delivered = parseJson(c.mileage);
        // The normaliser only adds "km". Every member the service sent must come back unchanged,
        // even when no km is worked out.
        for (const auto& [key, value] : delivered.items()) {
            EXPECT_EQ(mileage[key], value) << key;
        }
    }
}

TEST(VehicleDataNormalizer, theMisspelledMileageAndLooseMembersAreReadToo) {
    // "latest_milage" is read when "latest_mileage" is null, so 3 mil gives 30 km. A mileage given
    // as a bare string becomes an empty object.
    const Json misspelled = normalizeTavrelVehicle(
        parseJson(R"({"latest_mileage":null,"latest_milage":{"value":3,"unit":"mil"}})"), "AB1");
    EXPECT_EQ(misspelled["latest_mileage"], parseJson(R"({"value":3,"unit":"mil","km":30})"));
    EXPECT_EQ(normalizeTavrelVehicle(parseJson(R"({"latest_mileage":"12000 km"})"), "AB1")["latest_mileage"],
              Json::object());

    struct Year {
        const char* result;
        Json modelYear;
    };
    // An integer, or a digit string with blanks around it, gives the year. The double 2021.0,
    // "MY21", null and absence all leave null.
    const Year years[] = {
        {R"({"model_year":2021})", 2021},     {R"({"model_year":" 2021 "})", 2021},
        {R"({"model_year":2021.0})", Json()}, {R"({"model_year":"MY21"})", Json()},
        {R"({"model_year":null})", Json()},   {R"({})", Json()},
    };
    for (const auto& y : years) {
        SCOPED_TRACE(y.result);
        EXPECT_EQ(normalizeTavrelVehicle(parseJson(y.result), "AB1")["model_year"], y.modelYear);
    }

    // A null brand becomes an empty string and a missing manufacture date becomes null. Attributes
    // already keyed by name pass through unchanged. Attributes given as a string become an empty
    // object.
    const Json record = normalizeTavrelVehicle(parseJson(R"({"brand":null,"attributes":{"Seats":{"value":5}}})"),
                                               "AB1");
    EXPECT_EQ(record["brand"], "");
    EXPECT_EQ(record["manufacture_date"], Json());
    EXPECT_EQ(record["attributes"], parseJson(R"({"Seats":{"value":5}})"));
    EXPECT_EQ(normalizeTavrelVehicle(parseJson(R"({"attributes":"none"})"), "AB1")["attributes"], Json::object());
}

TEST(VehicleDataNormalizer, ofSeveralElectricRangesTheSmallestNumberRemains) {
    struct Case {
        const char* ranges;
        Json kept;
    };
    // An item is compared by its authority value when it has one, by its value otherwise, and the
    // winner's own value is kept. In the fifth case 300 beats 350, so 420 stays. In the sixth, 380
    // beats 420, so 500 stays. Non-numeric and empty values are passed over.
    const Case cases[] = {
        {R"([{"values":[420]},{"values":[395]}])", 395},
        {R"([{"values":[395]},{"values":[420]}])", 395},
        {R"([{"values":["long"]},{"values":[420]}])", 420},
        {R"([{"values":[420]},{"values":["short"]}])", 420},
        {R"([{"values":[420],"authority_values":[300]},{"values":[350]}])", 420},
        {R"([{"values":[420]},{"values":[500],"authority_values":[380]}])", 500},
        {R"([{"values":[420]},{"values":[]}])", 420},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ranges);
        Json items = parseJson(c.ranges);
        // Here attributes arrive as a list whose items name themselves, and the result keys them
        // by that name.
        for (Json& item : items) {
            item["name"] = "Electric Range";
        }
        Json result = Json::object();
        result["attributes"] = items;
        EXPECT_EQ(normalizeTavrelVehicle(result, "AB1")["attributes"]["Electric Range"]["value"], c.kept);
    }
}

// Only the first vehicle row is used, together with every fuel row. The record has no VIN, mileage
// or manufacture date, names its lookup country and requires catalogue confirmation.
TEST(OpenDataNormalizer, theFixtureRowsBecomeTheRecordInItsOrder) {
    const Json record = normalizeRdwVehicle(answer("rdw_vehicle_rows.json")[0], answer("rdw_fuel_rows.json"), "XC40PH");
    EXPECT_EQ(record, parseJson(R"({
        "brand": "Volvo", "series": "XC40", "model": "XC40 RECHARGE T5", "car_name": "Volvo XC40 RECHARGE T5",
        "generation": "", "engine_type": "Plug-in Hybrid", "model_year": 2021, "vin": "",
        "first_registration_date": "2021-03-15", "manufacture_date": null, "latest_mileage": {},
        "attributes": {"Electric Range": {"value": 45, "unit": "km"}}, "license_plate": "XC40PH",
        "lookup_country": "Netherlands", "catalogue_confirmation_required": true})"))
        << record.dump(2);
}

TEST(OpenDataNormalizer, brandSeriesEngineAndDatesFollowTheRows) {
    struct Case {
        const char* vehicle;
        std::vector<const char*> fuels;
        const char* brand;
        const char* series;
        const char* engineType;
        Json firstRegistration;
        Json modelYear;
    };
    // Electricity alone gives "Electric", and electricity beside another fuel, in either order,
    // gives "Plug-in Hybrid". Other fuels are joined by ", " with empty ones dropped. "20220101"
    // gives "2022-01-01" and year 2022. "2022051" and "2019-0" give no date but still take the
    // year from the first four digits. "201" gives neither.
    const Case cases[] = {
        {R"({"merk":"VOLVO","handelsbenaming":"XC40 RECHARGE","datum_eerste_toelating":"20220101"})",
         {"Elektriciteit"},
         "Volvo",
         "XC40",
         "Electric",
         "2022-01-01",
         2022},
        {R"({"merk":"RENAULT","handelsbenaming":"MEGANE E-TECH","datum_eerste_toelating":"2022051"})",
         {"Elektriciteit"},
         "Renault",
         "Mégane E-TECH",
         "Electric",
         Json(),
         2022},
        {R"({"merk":"MERCEDES-BENZ","handelsbenaming":"GLC 300 E 4MATIC"})",
         {"Elektriciteit", "Benzine"},
         "Mercedes-Benz",
         "GLC",
         "Plug-in Hybrid",
         Json(),
         Json()},
        {R"({"merk":"Mercedes-AMG","handelsbenaming":"EQE 43 4MATIC"})",
         {"elektriciteit"},
         "Mercedes-Benz",
         "EQE",
         "Electric",
         Json(),
         Json()},
        {R"({"merk":"MERCEDES-BENZ","handelsbenaming":"C 300 E"})",
         {"Diesel", "Elektriciteit"},
         "Mercedes-Benz",
         "C-Class",
         "Plug-in Hybrid",
         Json(),
         Json()},
        {R"({"merk":"VOLVO","handelsbenaming":"XC40EX"})", {"Diesel"}, "Volvo", "XC40EX", "Diesel", Json(), Json()},
        {R"({"merk":"VOLVO","handelsbenaming":"ex90 twin"})",
         {"Benzine", "LPG", ""},
         "Volvo",
         "EX90",
         "Benzine, LPG",
         Json(),
         Json()},
        {R"({"merk":"TESLA","handelsbenaming":"MODEL 3","datum_eerste_toelating":"201"})",
         {},
         "TESLA",
         "MODEL 3",
         "",
         Json(),
         Json()},
        {R"({"datum_eerste_toelating":"2019-0"})", {"Waterstof"}, "", "", "Waterstof", Json(), 2019},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vehicle);
        Json fuels = Json::array();
        for (const char* fuel : c.fuels) {
            fuels.push_back(Json{{"brandstof_omschrijving", fuel}});
        }
        const Json vehicle = parseJson(c.vehicle);
        const Json record = normalizeRdwVehicle(vehicle, fuels, "AB12CD");
        EXPECT_EQ(record["brand"], c.brand);
        EXPECT_EQ(record["series"], c.series);
        EXPECT_EQ(record["engine_type"], c.engineType);
        EXPECT_EQ(record["first_registration_date"], c.firstRegistration);
        EXPECT_EQ(record["model_year"], c.modelYear);
        // The car name joins the normalised brand with the raw trade name, not the derived series.
        EXPECT_EQ(record["car_name"], std::string(c.brand) + " " + vehicle.value("handelsbenaming", ""));
    }
}

TEST(OpenDataNormalizer, aTradeNameOfAMillionCharactersIsNormalised) {
    // "C", a million blanks and then "300 E" must give the same series as "C 300 E", while the
    // model keeps the delivered text unchanged.
    const std::string tradeName = "C" + std::string(1'000'000, ' ') + "300 E";
    Json vehicle = parseJson(R"({"merk":"MERCEDES-BENZ"})");
    vehicle["handelsbenaming"] = tradeName;
    const Json record = normalizeRdwVehicle(vehicle, parseJson(R"([{"brandstof_omschrijving":"Elektriciteit"}])"),
                                            "AB12CD");
    EXPECT_EQ(record["series"], "C-Class");
    EXPECT_EQ(record["model"], tradeName);
}

TEST(OpenDataNormalizer, theLastPositiveElectricRangeOfTheFuelRowsIsKept) {
    struct Case {
        const char* fuels;
        Json range; ///< none: no attribute
    };
    // The last positive value wins, read from a number or a trimmed numeric string. A later "0"
    // leaves the earlier 401 in place. Negatives, "n/a" and "inf" are refused, and a row that is
    // not an object is skipped without failing.
    const Case cases[] = {
        {R"([{"actie_radius_enkel_elektrisch_wltp":"401"},{"actie_radius_enkel_elektrisch_wltp":" 380.5 "}])", 380.5},
        {R"([{"actie_radius_enkel_elektrisch_wltp":"401"},{"actie_radius_enkel_elektrisch_wltp":"0"}])", 401},
        {R"([{"actie_radius_enkel_elektrisch_wltp":412}])", 412},
        {R"([{"actie_radius_enkel_elektrisch_wltp":"-3"},{"actie_radius_enkel_elektrisch_wltp":"n/a"}])", Json()},
        {R"([{"actie_radius_enkel_elektrisch_wltp":"inf"}, "not a row"])", Json()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fuels);
        const Json attributes = normalizeRdwVehicle(parseJson(R"({"merk":"VOLVO"})"), parseJson(c.fuels),
                                                    "AB12CD")["attributes"];
        // With no usable range, the attributes stay an empty object rather than holding a null
        // entry.
        if (c.range.is_null()) {
            EXPECT_EQ(attributes, Json::object());
        } else {
            EXPECT_EQ(attributes["Electric Range"], (Json{{"value", c.range}, {"unit", "km"}}));
        }
    }
}
