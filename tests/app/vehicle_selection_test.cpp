#include "app/customer_presentation.h"
#include "app/vehicle_selection.h"
#include "kit/run_sync.h"
#include "kit/thrown_text.h"
#include "models/vehicle_catalogue.h"
#include "session/profile_repository.h"
#include "kelvara_build_paths.h"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

DiagnosticProfile profile(const std::string& id, const std::string& brand, std::vector<std::string> models) {
    return DiagnosticProfile(Json{{"id", id},
                                  {"brand", brand},
                                  {"models", models},
                                  {"doip", {{"testerAddress", "0E80"}, {"targetAddress", "1A01"}}},
                                  {"requests", {{{"did", "F190"}}}}});
}

std::vector<std::string> ids(const std::vector<DiagnosticProfile>& profiles) {
    std::vector<std::string> result;
    for (const auto& p : profiles) {
        result.push_back(p.id());
    }
    return result;
}

TEST(VehicleSelectionRules, profilesMatchTheBrandExactlyAndTheModelWithoutAccentHyphenOrCapitals) {
    const std::vector<DiagnosticProfile> loaded{
        profile("renault", "Renault", {"megane e tech"}),
        profile("volvo_a", "Volvo", {"XC40 Recharge", "EX40"}),
        profile("volvo_b", "Volvo", {"ex-40"}),
        profile("volvo_lower", "volvo", {"EX40"}),
        profile("mercedes", "Mercedes-Benz", {"EQE SUV"}),
    };
    struct Case {
        const char* brand;
        const char* model;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"Renault", "M\xC3\xA9gane E-TECH", {"renault"}},
        {"Volvo", "EX40", {"volvo_a", "volvo_b"}}, // in load order; the brand is compared exactly
        {"Mercedes-Benz", "EQE", {}},              // "EQE" is not "EQE SUV"
        {"Mercedes-Benz", "EQE SUV", {"mercedes"}},
        {"Renault", "EX40", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.brand) + " " + c.model);
        EXPECT_EQ(ids(matchingProfiles(loaded, c.brand, c.model)), c.expected);
    }
}

// The shipped data as the manual selection meets it: the models that the shipped profiles can
// read have model years in the shipped catalogue, and a model without a profile has none, so no
// offered model leads to a vehicle that can be chosen but not read, or read but not chosen.
TEST(VehicleSelectionRules, theOfferedModelsWithAShippedProfileAreExactlyThoseWithCatalogueYears) {
    const std::filesystem::path source = KELVARA_SOURCE_DIR;
    const auto profiles = test::runSync(ProfileRepository(source, [] { return std::nullopt; }).load());
    VehicleCatalogue catalogue(source / "assets" / "vehicle_catalogue.json");
    test::runSync(catalogue.load());
    std::vector<std::string> testable;
    for (const auto& brand : supportedVehicles()) {
        for (const auto& model : brand.models) {
            SCOPED_TRACE(brand.brand + " " + model);
            const bool readable = !matchingProfiles(profiles, brand.brand, model).empty();
            EXPECT_EQ(readable, !catalogue.years(brand.brand, model).empty());
            if (readable) {
                testable.push_back(model);
            }
        }
    }
    EXPECT_EQ(testable,
              (std::vector<std::string>{"EX40", "XC40", "EQE", "EQE SUV", "EQS", "EQS SUV", "M\xC3\xA9gane E-TECH"}));
}

TEST(VehicleSelectionRules, aLookupRecordIsCheckedForElectricFirstThenBrandAndModel) {
    struct Case {
        const char* name;
        Json record;
        const char* brand;
        const char* model;
        const char* error;
    };
    const Case cases[] = {
        {"mercedes without -Benz, any case",
         {{"engine_type", "Electric"}, {"brand", "MERCEDES"}, {"series", "EQS"}},
         "Mercedes-Benz",
         "EQS",
         nullptr},
        {"model from car_name when series and model are missing",
         {{"engine_type", "electric"}, {"brand", "Volvo"}, {"car_name", "EX40 Twin"}},
         "Volvo",
         "EX40",
         nullptr},
        {"series before model",
         {{"engine_type", "el"}, {"brand", "volvo"}, {"series", " "}, {"model", "XC40"}},
         "Volvo",
         "XC40",
         nullptr},
        {"accented model",
         {{"engine_type", "Electric"}, {"brand", "RENAULT"}, {"model", "Megane E-Tech"}},
         "Renault",
         "M\xC3\xA9gane E-TECH",
         nullptr},
        {"fuel before brand",
         {{"engine_type", "Diesel"}, {"brand", "Tesla"}},
         nullptr,
         nullptr,
         "Bad state: This registration is not confirmed as a battery electric vehicle. Choose one of the supported "
         "electric models manually."},
        {"missing fuel", {{"brand", "Volvo"}, {"series", "EX40"}}, nullptr, nullptr, "battery electric"},
        {"brand outside the table",
         {{"engine_type", "Electric"}, {"brand", "Tesla"}, {"model", "Model 3"}},
         nullptr,
         nullptr,
         "Bad state: The lookup returned Tesla Model 3, which is outside the supported DoIP vehicle list. Use manual "
         "selection only after confirming the actual vehicle."},
        {"no model at all",
         {{"engine_type", "Electric"}, {"brand", "Volvo"}},
         nullptr,
         nullptr,
         "The lookup returned Volvo , which is outside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error) {
            const std::string text = test::thrownText([&] { (void)supportedVehicleOf(c.record); });
            EXPECT_NE(text.find(c.error), std::string::npos) << text;
        } else {
            const auto vehicle = supportedVehicleOf(c.record);
            EXPECT_EQ(vehicle.brand, c.brand);
            EXPECT_EQ(vehicle.model, c.model);
        }
    }
    const std::string outside = test::thrownText([] {
        (void)supportedVehicleOf(Json{{"engine_type", "Electric"}, {"brand", "Tesla"}, {"model", "S"}});
    });
    EXPECT_EQ(customerLookupError(outside, ""),
              "This vehicle is not currently supported for wired testing. Check the model before continuing.");
}

TEST(VehicleSelectionRules, detailsAreReadyWithAYearAndEitherAVariantOrACompleteLookup) {
    VehicleVariant variant;
    variant.brand = "Volvo";
    variant.model = "EX40";
    variant.data = Json{{"label", "Twin Motor"}};
    struct Case {
        const char* name;
        std::optional<int> year;
        bool withVariant;
        Json lookup;
        const char* gross;
        const char* net;
        bool ready;
    };
    const Case cases[] = {
        {"no year", std::nullopt, true, Json::object(), "82", "79", false},
        {"manual with variant", 2025, true, Json::object(), "82", "79", true},
        {"manual without variant", 2025, false, Json::object(), "82", "79", false},
        {"lookup without variant", 2025, false, Json{{"vin", "X"}}, "82", "79", true},
        {"lookup that wants confirmation", 2025, false, Json{{"catalogue_confirmation_required", true}}, "82", "79",
         false},
        {"net above gross", 2025, true, Json::object(), "70", "79", false},
        {"decimal comma", 2025, true, Json::object(), "82,5", "79,1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RapidTestPageState page;
        page.modelYear = c.year;
        if (c.withVariant) {
            page.variant = variant;
        }
        page.lookupRecord = c.lookup;
        page.fields.grossCapacity = c.gross;
        page.fields.netCapacity = c.net;
        EXPECT_EQ(vehicleDetailsReady(page), c.ready);
    }
}

TEST(VehicleSelectionRules, capacitiesAreWrittenInTheirShortestFormWithWholeNumbersEndingInPointZero) {
    const auto texts = capacityTexts(Json{{"Electric: Battery Capacity, Gross", {{"value", 82}}},
                                          {"Electric: Battery Capacity, Net", {{"value", 78.5}}}});
    EXPECT_EQ(texts.gross, "82.0");
    EXPECT_EQ(texts.net, "78.5");
    EXPECT_EQ(texts.range, "") << "a missing attribute leaves its field empty";
    EXPECT_EQ(decimalText(0.1), "0.1");
    EXPECT_EQ(decimalText(418), "418.0");
}

TEST(VehicleSelectionRules, theProgressRowReachesTheReportOnlyAfterAGoodReading) {
    struct Case {
        const char* name;
        TestStepFacts facts;
        int step;
    };
    const TestStepFacts good{.vehicleConfirmed = true, .hasAttemptDetails = true, .hasBatteryValues = true};
    auto with = [good](auto change) {
        TestStepFacts facts = good;
        change(facts);
        return facts;
    };
    const Case cases[] = {
        {"not confirmed", with([](TestStepFacts& f) { f.vehicleConfirmed = false; }), 1},
        {"good reading", good, 3},
        {"no attempt yet", with([](TestStepFacts& f) { f.hasAttemptDetails = false; }), 2},
        {"no battery values", with([](TestStepFacts& f) { f.hasBatteryValues = false; }), 2},
        {"scan error", with([](TestStepFacts& f) { f.scanError = true; }), 2},
        {"cancelled", with([](TestStepFacts& f) { f.scanCancelled = true; }), 2},
        {"busy", with([](TestStepFacts& f) { f.scanBusy = true; }), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(currentTestStep(c.facts), c.step);
    }
}

TEST(VehicleSelectionRules, theSummaryLineJoinsRegistrationAndVariantOrTheLookedUpName) {
    RapidTestPageState page;
    EXPECT_EQ(vehicleSummaryLine(page), "");
    page.fields.registration = "abc123";
    page.lookupRecord = Json{{"car_name", "EX40 Twin Motor"}};
    EXPECT_EQ(vehicleSummaryLine(page), "ABC123 \xC2\xB7 EX40 Twin Motor");
    VehicleVariant variant;
    variant.data = Json{{"label", "Single Motor"}};
    page.variant = variant;
    page.modelYear = 2025;
    EXPECT_EQ(vehicleSummaryLine(page), "ABC123 \xC2\xB7 2025 \xC2\xB7 Single Motor");
    page.fields.registration.clear();
    page.modelYear.reset();
    EXPECT_EQ(vehicleSummaryLine(page), " \xC2\xB7 Single Motor");
}

TEST(VehicleSelectionRules, theTableStartsEachBrandWithItsFirstModel) {
    EXPECT_EQ(supportedModels("Mercedes-Benz").front(), "EQE");
    EXPECT_EQ(supportedModels("Renault").front(), "M\xC3\xA9gane E-TECH");
    EXPECT_TRUE(supportedModels("Tesla").empty());
    EXPECT_EQ(lookupCountries(), (std::vector<std::string>{"Sweden", "Norway", "Denmark", "Netherlands"}));
}

} // namespace
} // namespace kelvara
