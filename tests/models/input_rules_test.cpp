#include "models/input_rules.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kelvara;

TEST(InputRules, finiteNumberAcceptsDecimalCommaAndRefusesTheRest) {
    struct Case {
        const char* text;
        std::optional<double> number;
    };
    const Case cases[] = {
        {" 7,25 ", 7.25},
        {"12.5", 12.5},
        {"1e3", 1000.0},
        {"+3", 3.0},
        {"0", 0.0},
        {"NaN", std::nullopt},
        {"nan", std::nullopt},
        {"Infinity", std::nullopt},
        {"inf", std::nullopt},
        {"-inf", std::nullopt},
        {"1e400", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"0x10", std::nullopt},
        {"1,2,3", std::nullopt},
        {"12 kWh", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(finiteNumber(c.text), c.number) << c.text;
    }
    EXPECT_FALSE(std::signbit(*finiteNumber("-0")));
}

TEST(InputRules, batteryCapacities) {
    struct Case {
        const char* gross;
        const char* net;
        bool valid;
    };
    const Case cases[] = {{"80", "80", true},  {"82,5", "77", true}, {"0", "0", false},
                          {"70", "77", false}, {"80", "", false},    {"NaN", "1", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(validBatteryCapacities(c.gross, c.net), c.valid) << c.gross << " / " << c.net;
    }
}

TEST(InputRules, modelMatchingPrefersAliasThenExactThenLongestPrefix) {
    struct Case {
        const char* typed;
        std::vector<std::string> supported;
        std::optional<std::string> match;
    };
    const Case cases[] = {
        {"eqe suv 350", {"EQE", "EQE SUV"}, "EQE SUV"},
        {"Megane E-Tech Electric", {"Mégane E-TECH"}, "Mégane E-TECH"},
        {"ID.4", {"ID.3", "ID.5"}, std::nullopt},
        {" c-klasse amg ", {"C", "C-Class"}, "C-Class"},
        {"C300", {"C3"}, "C3"},
        {"eq-a", {"EQA 250", "EQA"}, "EQA"},
        {"EQA 250+", {"EQA", "EQA 250"}, "EQA 250"},
        {"XC40 Recharge", {"XC", "XC40", "XC40"}, "XC40"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchSupportedModel(c.typed, c.supported), c.match) << c.typed;
    }
}

TEST(InputRules, confirmedBatteryElectricFuel) {
    struct Case {
        const char* fuel;
        bool electric;
    };
    const Case cases[] = {
        {"Electric", true},      {"El", true},
        {"BEV", true},           {"Battery electric vehicle (BEV)", true},
        {"Elektrisch", true},    {"Plug-in hybrid electric", false},
        {"Bensin/El", false},    {"électrique", false},
        {"Diesel", false},       {"", false},
        {"Electric car", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isConfirmedBatteryElectric(c.fuel), c.electric) << c.fuel;
    }
}
