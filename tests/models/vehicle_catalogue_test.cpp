#include "models/vehicle_catalogue.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"
#include "kit/thrown_text.h"
#include "kelvara_build_paths.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <unordered_set>

namespace kelvara {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::filesystem::path kSourceDir = KELVARA_SOURCE_DIR;
constexpr year_month_day kToday{year{2026}, month{6}, day{15}};

VehicleCatalogue::LocalDate fixedDay(year_month_day date) {
    return [date] { return date; };
}

VehicleCatalogue casesCatalogue(year_month_day today = kToday) {
    VehicleCatalogue catalogue(kSourceDir / "tests/models/vehicle_catalogue_cases.json", fixedDay(today));
    test::runSync(catalogue.load());
    return catalogue;
}

std::vector<std::string> labels(const std::vector<VehicleVariant>& variants) {
    std::vector<std::string> result;
    for (const auto& variant : variants) {
        result.push_back(variant.label());
    }
    return result;
}

Json capacities(const Json& gross, const Json& net) {
    return Json{{kGrossCapacityAttribute, gross}, {kNetCapacityAttribute, net}};
}

TEST(VehicleCatalogue, yearKeysCoverTheirRangesAndModelYearsReplaceThem) {
    struct Case {
        const char* key;
        Json data;
        int year;
        bool covered;
    };
    const Json listed = {{"model_years", {2023}}};
    const Case cases[] = {
        {"2019", {}, 2019, true},           {"2019", {}, 2020, false},        {"2019-2022", {}, 2018, false},
        {"2019-2022", {}, 2019, true},      {"2019-2022", {}, 2022, true},    {"2019-2022", {}, 2023, false},
        {"2021-", {}, 2020, false},         {"2021-", {}, 2021, true},        {"2021-", {}, 2090, true},
        {"2021-present", {}, 2040, true},   {"2019-20-2022", {}, 2021, true}, {"2019 - 2022", {}, 2022, true},
        {"-2022", {}, 2020, false},         {"facelift", {}, 2024, false},    {"2019-2022", listed, 2023, true},
        {"2019-2022", listed, 2020, false}, {"facelift", listed, 2023, true},
    };
    for (const auto& c : cases) {
        const VehicleVariant variant{"B", "M", c.key, c.data.is_null() ? Json::object() : c.data};
        EXPECT_EQ(variant.supportsYear(c.year), c.covered) << c.key << " " << c.year << " " << c.data.dump();
    }
}

TEST(VehicleCatalogue, normalAndStemForms) {
    struct Case {
        const char* text;
        const char* normal;
        const char* stem;
    };
    const Case cases[] = {
        {"EQA 250+", "eqa250plus", "eqa250plus"},
        {"Mégane E-TECH", "meganeetech", "meganeetech"},
        {"SCÉNIC", "scenic", "scenic"},
        {"Mercedes-AMG EQE 53", "mercedeseqe53", "mercedeseqe53"},
        {"XC40 Extended Range", "xc40er", "xc40er"},
        {"EQA 250 (MY2022)", "eqa250my2022", "eqa250"},
        {"EQA 250 (my 24), 66.5 kWh", "eqa250my24665kwh", "eqa250"},
        {"EQA 250, 66.5 kWh", "eqa250665kwh", "eqa250"},
        {"(MY2022)", "my2022", ""},
        {"EQA (my) 250 (My 22)", "eqamy250my22", "eqa250"},
        {"EQA 250 (Mx 1) (mY1)", "eqa250mx1my1", "eqa250mx1"},
        {"EQA 250 ((MY 1) 2)", "eqa250my12", "eqa2502"},
        {"EQA 250 (MY never closed", "eqa250myneverclosed", "eqa250myneverclosed"},
        {"EQA 250 (M", "eqa250m", "eqa250m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VehicleCatalogue::normal(c.text), c.normal) << c.text;
        EXPECT_EQ(VehicleCatalogue::stem(c.text), c.stem) << c.text;
    }
    // Labels far longer than any real one come through without exhausting the stack.
    const std::string longNote = "EQA 250 (MY" + std::string(30'000, 'x') + ")";
    EXPECT_EQ(VehicleCatalogue::stem(longNote), "eqa250");
    const std::string longBlanks = "EQA 250" + std::string(30'000, ' ') + "(MY22)";
    EXPECT_EQ(VehicleCatalogue::stem(longBlanks), "eqa250");
    std::string manyNotes = "EQA";
    for (int i = 0; i < 10'000; ++i) {
        manyNotes += " (MY)";
    }
    EXPECT_EQ(VehicleCatalogue::stem(manyNotes + " (MY"), "eqamy");
}

TEST(VehicleCatalogue, attributeReadings) {
    struct Case {
        const char* name;
        Json value;
        std::optional<double> number;
    };
    const Case cases[] = {
        {"number", 66.5, 66.5},
        {"text", " 66.5 ", 66.5},
        {"decimal comma", "66,5", std::nullopt},
        {"list of one value twice", {66.5, 66.5}, 66.5},
        {"list of two values", {66.5, 77}, std::nullopt},
        {"empty list", Json::array(), std::nullopt},
        {"authority wins", {{"authority_value", 80}, {"value", 70}}, 80.0},
        {"null authority", {{"authority_value", nullptr}, {"value", "70"}}, 70.0},
        {"object of a list", {{"value", {71, 71}}}, 71.0},
        {"bool", true, std::nullopt},
    };
    for (const auto& c : cases) {
        const VehicleVariant variant{"B", "M", "2020", {{"attributes", {{"x", c.value}}}}};
        EXPECT_EQ(variant.attribute("x"), c.number) << c.name;
    }
    EXPECT_EQ(VehicleVariant{}.attribute("x"), std::nullopt);
}

TEST(VehicleCatalogue, batteryDetailsNeedPlausibleCapacities) {
    struct Case {
        Json attributes;
        bool details;
    };
    const Case cases[] = {
        {capacities(80, 77), true},      {capacities(80, 80), true},     {capacities(77, 80), false},
        {capacities(80, 0), false},      {capacities("80", "x"), false}, {Json{{kGrossCapacityAttribute, 80}}, false},
        {capacities("1e400", 1), false},
    };
    for (const auto& c : cases) {
        const VehicleVariant variant{"B", "M", "2020", {{"attributes", c.attributes}}};
        EXPECT_EQ(variant.hasBatteryDetails(), c.details) << c.attributes.dump();
    }
}

TEST(VehicleCatalogue, derivedValuesAndEquality) {
    const VehicleVariant manual{"Mercedes-Benz", "EQC", "2019-2022", Json::object()};
    EXPECT_EQ(manual.label(), "Manual battery details");
    EXPECT_EQ(manual.id(), "Mercedes-Benz/EQC/2019-2022/Manual battery details");
    EXPECT_EQ(manual.display(), "2019-2022 \xC2\xB7 Manual battery details");
    EXPECT_EQ(manual.attributes(), Json::object());
    EXPECT_FALSE(manual.verifiedSource());

    const VehicleVariant named{"Mercedes-Benz", "EQC", "2019-2022", {{"id", 7}, {"label", "EQC 400"}, {"source", "x"}}};
    EXPECT_EQ(named.id(), "7");
    EXPECT_FALSE(named.verifiedSource()) << "only a source object makes an entry verified";

    // Equal by brand, model, key and label, whatever else the data hold.
    const VehicleVariant same{"Mercedes-Benz", "EQC", "2019-2022", {{"label", "EQC 400"}, {"source", Json::object()}}};
    EXPECT_EQ(named, same);
    EXPECT_EQ(std::hash<VehicleVariant>{}(named), std::hash<VehicleVariant>{}(same));
    EXPECT_FALSE(named == (VehicleVariant{"Mercedes-Benz", "EQC", "2019", {{"label", "EQC 400"}}}));
    EXPECT_EQ((std::unordered_set<VehicleVariant>{named, same, manual}).size(), 2u);
}

TEST(VehicleCatalogue, variantsOfferUsableEntriesUnshadowedAndSortedByLabel) {
    const VehicleCatalogue catalogue = casesCatalogue();
    // The unverified "EQA 250 (MY2022)" shares its stem with a verified entry; "+" sorts before ",".
    EXPECT_THAT(labels(catalogue.variants("Mercedes-Benz", "EQA", 2022)),
                ElementsAre("EQA 250+", "EQA 250, 66.5 kWh", "EQA 300 4MATIC"));
    EXPECT_THAT(labels(catalogue.variants("Mercedes-Benz", "EQC", 2020)),
                ElementsAre("EQC authority", "Manual battery details"));
    EXPECT_THAT(labels(catalogue.variants("Mercedes-Benz", "EQC", 2023)), ElementsAre("EQC late"));
    EXPECT_THAT(labels(catalogue.variants("Mercedes-Benz", "EQC")),
                ElementsAre("EQC authority", "EQC late", "Manual battery details"));
    EXPECT_TRUE(catalogue.variants("Mercedes-Benz", "EQA", 2020).empty());
    EXPECT_TRUE(catalogue.variants("Mercedes-Benz", "GLC", 2022).empty());
    EXPECT_TRUE(catalogue.variants("Volvo", "EX40", 2024).empty()) << "a brand value that is not an object";
    EXPECT_TRUE(catalogue.variants("Kia", "EV6", 2024).empty());
    EXPECT_EQ(catalogue.variants("Mercedes-Benz", "EQC", 2020).back().id(),
              "Mercedes-Benz/EQC/2019-2022/Manual battery details");
}

TEST(VehicleCatalogue, yearsRunToNextYearNewestFirst) {
    EXPECT_THAT(casesCatalogue().years("Mercedes-Benz", "EQC"), ElementsAre(2023, 2022, 2021, 2020, 2019));
    EXPECT_THAT(casesCatalogue(year{2026} / 1 / 1).years("Mercedes-Benz", "EQA"),
                ElementsAre(2027, 2026, 2025, 2024, 2023, 2022, 2021));
    EXPECT_THAT(casesCatalogue(year{2022} / 12 / 31).years("Mercedes-Benz", "EQA"), ElementsAre(2023, 2022, 2021));
    EXPECT_TRUE(casesCatalogue().years("Mercedes-Benz", "GLC").empty());
}

TEST(VehicleCatalogue, modelYearOfALookup) {
    struct Case {
        Json lookup;
        std::optional<int> year;
    };
    const Case cases[] = {
        {{{"model_year", "2022"}}, 2022},
        {{{"model_year", 2027}}, 2027},
        {{{"model_year", 1990}}, 1990},
        {{{"model_year", 1989}, {"manufacture_date", "2021-03-04"}}, 2021},
        {{{"model_year", "2028"}, {"manufacture_date", "2021-03-04"}}, 2021},
        {{{"model_year", 2022.0}, {"manufacture_date", "2020-01-31"}}, 2020},
        {{{"model_year", "MY22"}}, std::nullopt},
        {{{"manufacture_date", "2026-06-16"}}, std::nullopt},
        {{{"manufacture_date", "2021-02-30"}}, std::nullopt},
        {Json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VehicleCatalogue::modelYear(c.lookup, kToday), c.year) << c.lookup.dump();
    }
}

TEST(VehicleCatalogue, matchPicksTheOneFittingVariant) {
    struct Case {
        const char* name;
        const char* model;
        Json lookup;
        std::optional<std::string> label;
    };
    // A lookup of one model year, with one attribute of its own.
    const auto having = [](int year, const char* attribute, Json value) {
        return Json{{"model_year", year}, {"attributes", {{attribute, std::move(value)}}}};
    };
    const auto gross = kGrossCapacityAttribute;
    const auto drive = kDrivetrainAttribute;
    const Case cases[] = {
        {"the longest stem wins", "EQA", {{"model_year", 2023}, {"variant", "EQA 250+"}}, "EQA 250+"},
        {"a shadowed entry is never matched",
         "EQA",
         {{"model_year", 2022}, {"car_name", "EQA 250"}},
         "EQA 250, 66.5 kWh"},
        {"no year", "EQA", {{"variant", "EQA 250+"}}, std::nullopt},
        {"gross 0.7 below", "EQB", having(2020, gross, 66.5), std::nullopt},
        {"gross 0.6 below", "EQB", having(2021, gross, 66.5), "EQB 65.9"},
        {"gross 0.6 above", "EQB", having(2022, gross, "66.5"), "EQB 67.1"},
        {"gross 0.7 above", "EQB", having(2023, gross, 66.5), std::nullopt},
        {"a zero capacity does not filter", "EQB", having(2020, gross, 0), "EQB 65.8"},
        {"net filters too", "EQB", having(2021, kNetCapacityAttribute, 61), std::nullopt},
        {"drivetrain without a stem", "EQE", having(2023, drive, "awd"), "EQE 350 4MATIC"},
        {"drivetrain ignored with a stem",
         "EQE",
         {{"model_year", 2023}, {"variant", "EQE 350+"}, {"attributes", {{drive, "AWD"}}}},
         "EQE 350+"},
        {"an unknown drivetrain does not filter", "EQE", having(2023, drive, "4x4"), std::nullopt},
        {"same stem and capacities", "EQS", {{"model_year", 2023}}, "EQS 450+, Edition One"},
        {"same stem, other capacities", "EQS SUV", {{"model_year", 2023}}, std::nullopt},
    };
    const VehicleCatalogue catalogue = casesCatalogue();
    for (const auto& c : cases) {
        const auto variant = catalogue.match(c.lookup, "Mercedes-Benz", c.model);
        EXPECT_EQ(variant ? std::optional<std::string>(variant->label()) : std::nullopt, c.label) << c.name;
    }
}

TEST(VehicleCatalogue, enrichLookupFillsWhatTheLookupLacks) {
    const VehicleCatalogue catalogue = casesCatalogue();
    const Json lookup = {
        {"brand", "MERCEDES"},
        {"series", "eqa"},
        {"variant", "EQA 250"},
        {"manufacture_date", "2022-04-01"},
        {"attributes", {{kGrossCapacityAttribute, {{"value", 71.0}}}, {kDrivetrainAttribute, ""}, {"colour", "blue"}}},
    };
    const Json enriched = catalogue.enrichLookup(lookup);
    const Json expected = {
        {"brand", "Mercedes-Benz"},
        {"series", "EQA"},
        {"variant", "EQA 250"},
        {"manufacture_date", "2022-04-01"},
        {"attributes",
         {{kGrossCapacityAttribute, {{"value", 71.0}}},
          {kDrivetrainAttribute, "FWD"},
          {"colour", "blue"},
          {kNetCapacityAttribute, 66.5}}},
        {"model_year", 2022},
        {"variant_label", "EQA 250, 66.5 kWh"},
        {"catalogue_variant_id", "eqa-250-665"},
        {"catalogue_status", "matched"},
        {"catalogue_confirmation_required", false},
        {"catalogue_filled_fields", {kNetCapacityAttribute, kDrivetrainAttribute}},
        {"catalogue_source", {{"sheet", "EQA price list 2022"}}},
    };
    EXPECT_EQ(enriched, expected) << enriched.dump(2);
}

TEST(VehicleCatalogue, enrichLookupVerdicts) {
    struct Case {
        const char* name;
        Json lookup;
        Json expected; ///< null: the lookup unchanged
    };
    const Case cases[] = {
        {"brand missing from the catalogue", {{"brand", "Kia"}, {"series", "EQA"}, {"model_year", 2022}}, nullptr},
        {"model missing from the brand",
         {{"brand", "Mercedes-Benz"}, {"series", "GLC"}, {"model_year", 2022}},
         nullptr},
        {"no single variant",
         {{"brand", "mercedes-benz"}, {"model", "EQE 300"}, {"model_year", 2023}},
         {{"brand", "mercedes-benz"},
          {"model", "EQE 300"},
          {"model_year", 2023},
          {"catalogue_status", "needs_variant"},
          {"catalogue_confirmation_required", true}}},
    };
    const VehicleCatalogue catalogue = casesCatalogue();
    for (const auto& c : cases) {
        EXPECT_EQ(catalogue.enrichLookup(c.lookup), c.expected.is_null() ? c.lookup : c.expected) << c.name;
    }

    // The model comes from the car name when there is no model, and a lookup's own capacity stays.
    const Json byCarName = catalogue.enrichLookup({{"brand", "Mercedes-Benz"},
                                                   {"car_name", "EQS 450+"},
                                                   {"model_year", "2023"},
                                                   {"attributes", {{kGrossCapacityAttribute, 120.4}}}});
    EXPECT_EQ(byCarName["series"], "EQS");
    EXPECT_EQ(byCarName["model_year"], 2023);
    EXPECT_EQ(byCarName["variant_label"], "EQS 450+, Edition One");
    EXPECT_EQ(byCarName["catalogue_variant_id"], "Mercedes-Benz/EQS/2022-/EQS 450+, Edition One");
    EXPECT_EQ(byCarName["attributes"][kGrossCapacityAttribute], 120.4);
    EXPECT_EQ(byCarName["catalogue_filled_fields"], Json{kNetCapacityAttribute});
    EXPECT_FALSE(byCarName.contains("catalogue_source"));
}

TEST(VehicleCatalogue, yearValuesOfTheWrongShapeNameTheirPlace) {
    struct Case {
        const char* name;
        Json yearValue;
        const char* problem;
    };
    const Case cases[] = {
        {"year value not a list", Json{{"label", "X"}}, "the year value must be a list"},
        {"entry not an object", Json::array({"X"}), "every variant must be an object"},
    };
    for (const auto& c : cases) {
        test::TempDir folder;
        const Json file = {{"Volvo", Json{{"EX40", Json{{"2021-", c.yearValue}}}}}};
        writeFileAtomically(folder / "catalogue.json", dumpPretty(file));
        VehicleCatalogue catalogue(folder / "catalogue.json", fixedDay(kToday));
        test::runSync(catalogue.load());
        const std::string text = test::thrownText([&] { (void)catalogue.variants("Volvo", "EX40", 2022); });
        EXPECT_EQ(text.rfind("FormatException: Vehicle catalogue entry Volvo / EX40 / 2021-: ", 0), 0u)
            << c.name << ": " << text;
        EXPECT_THAT(text, HasSubstr(c.problem)) << c.name;
        EXPECT_THAT(test::thrownText([&] { (void)catalogue.years("Volvo", "EX40"); }), HasSubstr("Volvo / EX40"));
    }
}

TEST(VehicleCatalogue, anEntryOfTheWrongShapeIsSkippedWithAWarningAndItsModelStaysOffered) {
    struct Case {
        const char* name;
        const char* key;
        Json value;
        const char* problem;
    };
    const Case cases[] = {
        {"attributes a list", "attributes", Json::array(), "\"attributes\" must be an object."},
        {"model years a text", "model_years", "2023", "\"model_years\" must be a list of whole years."},
        {"model year not whole", "model_years", Json::array({"2023"}), "\"model_years\" must be a list"},
        {"label a boolean", "label", true, "\"label\" must be a text."},
        {"id an object", "id", Json{{"en", "X"}}, "\"id\" must be a text."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json broken = {{"label", "Broken"}, {"attributes", capacities(80, 75)}};
        broken[c.key] = c.value;
        const Json sound = {{"label", "Sound"}, {"attributes", capacities(69, 66.5)}};
        const Json file = {{"Volvo", Json{{"EX40", Json{{"2021-", Json::array({broken, sound})},
                                                        {"2019-2020", Json::array({sound})}}}}}};
        test::TempDir folder;
        writeFileAtomically(folder / "catalogue.json", dumpPretty(file));
        std::vector<std::pair<std::string, Json>> warnings;
        VehicleCatalogue catalogue(
            folder / "catalogue.json", fixedDay(kToday),
            [&](std::string_view message, const Json& data) { warnings.emplace_back(std::string(message), data); });
        test::runSync(catalogue.load());

        ASSERT_EQ(warnings.size(), 1u) << "one warning per skipped entry, at load";
        EXPECT_EQ(warnings[0].first, "Vehicle catalogue entry skipped");
        EXPECT_EQ(warnings[0].second["brand"], "Volvo");
        EXPECT_EQ(warnings[0].second["model"], "EX40");
        EXPECT_EQ(warnings[0].second["key"], "2021-");
        EXPECT_THAT(warnings[0].second["problem"].get<std::string>(), HasSubstr(c.problem));
        EXPECT_THAT(labels(catalogue.variants("Volvo", "EX40", 2022)), ElementsAre("Sound"));
        EXPECT_EQ(catalogue.years("Volvo", "EX40"),
                  (std::vector<int>{2027, 2026, 2025, 2024, 2023, 2022, 2021, 2020, 2019}));
        const Json lookup = {{"brand", "Volvo"}, {"model", "EX40"}, {"model_year", 2022}};
        EXPECT_EQ(catalogue.enrichLookup(lookup)["catalogue_status"], "matched");
        EXPECT_EQ(warnings.size(), 1u) << "reading the catalogue warns no more";
    }
}

TEST(VehicleCatalogue, loadFillsOnceAndAFailedLoadLeavesItEmpty) {
    test::TempDir folder;
    const auto file = folder / "catalogue.json";
    VehicleCatalogue catalogue(file, fixedDay(kToday));
    EXPECT_THAT(test::runSyncError(catalogue.load()), HasSubstr("FileSystemException"));
    writeFileAtomically(file, "[]");
    EXPECT_EQ(test::runSyncError(catalogue.load()), "FormatException: The vehicle catalogue must be a JSON object.");
    writeFileAtomically(file, "{\"Volvo\": ");
    EXPECT_THAT(test::runSyncError(catalogue.load()), HasSubstr("FormatException"));
    EXPECT_TRUE(catalogue.data().empty());

    writeFileAtomically(file, R"({"Volvo": {"EX40": {}}, "Renault": {}})");
    test::runSync(catalogue.load());
    writeFileAtomically(file, R"({"Kia": {}})");
    test::runSync(catalogue.load());
    std::vector<std::string> brands;
    for (const auto& [brand, models] : catalogue.data().items()) {
        brands.push_back(brand);
    }
    EXPECT_THAT(brands, ElementsAre("Volvo", "Renault")) << "file order, and loaded once";
}

TEST(VehicleCatalogue, shippedCatalogueOffersEveryShippedProfileModel) {
    VehicleCatalogue catalogue(kSourceDir / kVehicleCatalogueAsset, fixedDay(kToday));
    test::runSync(catalogue.load());
    int profiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kSourceDir / "assets/profiles")) {
        const Json profile = parseJson(readFile(entry.path()), entry.path().string());
        ++profiles;
        for (const Json& model : profile.at("models")) {
            SCOPED_TRACE(entry.path().filename().string() + " " + model.get<std::string>());
            const auto years = catalogue.years(profile.at("brand").get<std::string>(), model.get<std::string>());
            ASSERT_FALSE(years.empty());
            EXPECT_FALSE(
                catalogue.variants(profile.at("brand").get<std::string>(), model.get<std::string>(), years.front())
                    .empty());
        }
    }
    EXPECT_GT(profiles, 0);
}

} // namespace
} // namespace kelvara
