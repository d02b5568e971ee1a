#include "core/error.h"
#include "models/diagnostic_profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;

namespace {

Json minimalProfile() {
    return parseJson(R"({"id":"volvo_cma","brand":"Volvo","models":["EX30",7],"requests":[{"did":"0xF190"}]})");
}

std::string formatMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const FormatError& e) {
        return e.message();
    }
    return "<no error>";
}

} // namespace

TEST(ParseHexAddress, readsNumbersAsTheyStandAndTextAsHex) {
    struct Case {
        Json value;
        std::int64_t maximum;
        std::optional<std::int64_t> result;
        const char* error;
    };
    const Case cases[] = {
        {" 0x1059 ", 0xFFFF, 0x1059, nullptr},
        {4185, 0xFFFF, 0x1059, nullptr},
        {"4185", 0xFFFF, 0x4185, nullptr},
        {"0Xff", 255, 0xFF, nullptr},
        {"abcd", 0xFFFF, 0xABCD, nullptr},
        {nullptr, 0xFFFF, std::nullopt, nullptr},
        {"", 0xFFFF, std::nullopt, nullptr},
        {"   ", 0xFFFF, std::nullopt, nullptr},
        {"0x", 0xFFFF, std::nullopt, "Expected a hexadecimal value: 0x"},
        {" 0xZZ ", 0xFFFF, std::nullopt, "Expected a hexadecimal value:  0xZZ "},
        {"-1", 0xFFFF, std::nullopt, "Expected a hexadecimal value: -1"},
        {16.0, 0xFFFF, std::nullopt, "Expected a hexadecimal value: 16.0"},
        {"100", 255, std::nullopt, "Hexadecimal value is outside its permitted range: 100"},
        {-1, 0xFFFF, std::nullopt, "Hexadecimal value is outside its permitted range: -1"},
        {"10000", 0xFFFF, std::nullopt, "Hexadecimal value is outside its permitted range: 10000"},
        {"ffffffffffffffffff", 0xFFFF, std::nullopt,
         "Hexadecimal value is outside its permitted range: ffffffffffffffffff"},
        {Json(std::numeric_limits<std::uint64_t>::max()), 0xFFFF, std::nullopt,
         "Hexadecimal value is outside its permitted range: 18446744073709551615"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(dumpCompact(c.value));
        if (c.error) {
            EXPECT_EQ(formatMessage([&] { parseHexAddress(c.value, c.maximum); }), c.error);
        } else {
            EXPECT_EQ(parseHexAddress(c.value, c.maximum), c.result);
        }
    }
}

TEST(ParseHexAddress, connectionSettingsReadNumbersThroughTheirTextForm) {
    // The connection settings show a doip value's text form and read it back as hexadecimal, so
    // the digits of a JSON number are hexadecimal digits there.
    const Json doip = parseJson(R"({"testerAddress":4185,"targetAddress":"0x44","activationType":10})");
    EXPECT_EQ(parseHexSetting(doip["testerAddress"]), 0x4185);
    EXPECT_EQ(parseHexSetting(doip["targetAddress"]), 0x44);
    EXPECT_EQ(parseHexSetting(doip["activationType"], 255), 0x10);
}

TEST(IsValidVin, trimsAndUpperCasesBeforeThePattern) {
    struct Case {
        const char* vin;
        bool valid;
    };
    const Case cases[] = {
        {"  yv1xzk7v1p2000001 ", true}, {"YV1XZK7V1P2000001", true},  {"YV1XZK7V1P200000I", false},
        {"YV1XZK7V1P200000O", false},   {"YV1XZK7V1P200000Q", false}, {"YV1XZK7V1P200000", false},
        {"YV1XZK7V1P20000011", false},  {"YV1XZK7V1P20000-1", false}, {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidVin(c.vin), c.valid) << c.vin;
    }
}

TEST(DiagnosticProfile, constructionRefusesMissingRequiredKeysAndBadDids) {
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        const char* message;
    };
    const Case cases[] = {
        {"empty id", [](Json& p) { p["id"] = ""; }, "A profile needs an id, supported models and read requests."},
        {"no models", [](Json& p) { p["models"] = Json::array(); },
         "A profile needs an id, supported models and read requests."},
        {"no requests", [](Json& p) { p.erase("requests"); },
         "A profile needs an id, supported models and read requests."},
        {"blank did", [](Json& p) { p["requests"][0]["did"] = "  "; }, "Each read request needs a hexadecimal DID."},
        {"absent did", [](Json& p) { p["requests"][0].erase("did"); }, "Each read request needs a hexadecimal DID."},
        {"not hex", [](Json& p) { p["requests"][0]["did"] = "F19G"; }, "Expected a hexadecimal value: F19G"},
        {"five digits", [](Json& p) { p["requests"][0]["did"] = "1F190"; },
         "Hexadecimal value is outside its permitted range: 1F190"},
        {"requests not a list", [](Json& p) { p["requests"] = "F190"; }, "Profile key 'requests' must be a list."},
        {"request not an object", [](Json& p) { p["requests"] = Json::array({"F190"}); },
         "Profile key 'requests' must be a list of objects."},
        {"models not a list", [](Json& p) { p["models"] = "EX30"; }, "Profile key 'models' must be a list."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json profile = minimalProfile();
        c.edit(profile);
        EXPECT_EQ(formatMessage([&] { DiagnosticProfile{profile}; }), c.message);
    }
    EXPECT_EQ(formatMessage([] { DiagnosticProfile{Json::array()}; }), "A profile must be a JSON object.");
}

TEST(DiagnosticProfile, viewsFallBackAndRefuseWrongTypes) {
    Json json = minimalProfile();
    json["label"] = "Volvo CMA";
    json["network"] = parseJson(R"({"localIp":"","sourceIp":"169.254.1.2","vehicleIp":"169.254.1.1"})");
    DiagnosticProfile profile(json);
    EXPECT_EQ(profile.name(), "Volvo CMA");
    EXPECT_EQ(profile.models(), (std::vector<std::string>{"EX30", "7"}));
    EXPECT_EQ(profile.sourceIp(), "") << "a present localIp hides sourceIp, even when empty";
    EXPECT_EQ(profile.vehicleIp(), "169.254.1.1");
    EXPECT_TRUE(profile.doip().empty());

    json.erase("label");
    json["network"].erase("localIp");
    EXPECT_EQ(DiagnosticProfile(json).name(), "volvo_cma");
    EXPECT_EQ(DiagnosticProfile(json).sourceIp(), "169.254.1.2");

    json["doip"] = Json::array();
    EXPECT_EQ(formatMessage([&] { DiagnosticProfile(json).doip(); }), "Profile key 'doip' must be an object.");
}

TEST(DiagnosticProfile, viewsAndCopiesShareNothing) {
    Json json = minimalProfile();
    json["doip"] = parseJson(R"({"tcpPort":13400})");
    const DiagnosticProfile profile(json);
    Json doip = profile.doip();
    doip["tcpPort"] = 1;
    auto requests = profile.requests();
    requests[0]["did"] = "0x0000";
    EXPECT_EQ(profile.doip()["tcpPort"], 13400);
    EXPECT_EQ(profile.requests()[0]["did"], "0xF190");

    DiagnosticProfile copied = profile.copy();
    EXPECT_EQ(copied.profile(), profile.profile());
    EXPECT_NE(&copied.profile(), &profile.profile());
}
