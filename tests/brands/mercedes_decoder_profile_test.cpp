#include "brands/mercedes/mercedes_decoder.h"
#include "brands/mercedes/mercedes_decoder_profile.h"

#include "core/error.h"

#include "mercedes_decoder_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace kelvara {
namespace {

using test::bytes;
using test::mercedesProfile;
using test::sourceField;

Json moduleLayout(const char* id = "M") {
    return Json{{"id", id},
                {"batteryTypeId", 1},
                {"headerBytes", 1},
                {"count", 2},
                {"stride", 4},
                {"itemsPerModule", 1},
                {"fields",
                 {{{"field", "Module_Number"}, {"byte", 0}, {"bit_length", 8}},
                  {{"field", "Voltage"}, {"byte", 2}, {"bit_length", 16}}}}};
}

Json minimalPackLayout() {
    return Json{{"id", "P"}, {"headerBytes", 1}, {"stride", 13}, {"scope", "numberedPack"}};
}

Json withLayout(const char* family, const char* did, Json layout) {
    return mercedesProfile(family, {}, {{"layouts", {{did, Json::array({std::move(layout)})}}}});
}

Json changed(Json object, const char* key, Json value) {
    if (value.is_null()) {
        object.erase(key);
    } else {
        object[key] = std::move(value);
    }
    return object;
}

Json withFields(Json layout, Json fields) {
    layout["fields"] = std::move(fields);
    return layout;
}

TEST(MercedesDecoderProfile, malformedMembersAreNamedWhenThePartIsUsed) {
    using Use = std::function<void(const MercedesDecoderProfile&)>;
    const auto layoutsOf = [](const char* did) -> Use {
        return [did](const MercedesDecoderProfile& profile) { (void)profile.layoutsOf(did); };
    };
    const Use policy = [](const MercedesDecoderProfile& profile) { (void)profile.healthPolicy(); };
    const Use definitions = [](const MercedesDecoderProfile& profile) {
        (void)profile.definitionsOf("012F", "High_Voltage_Value");
    };
    Json definitionsNotAList = mercedesProfile("BMS40");
    definitionsNotAList["sourceSnapshot"]["fields"] = Json::object();
    const Json pastRecord = {{"field", "Voltage"}, {"byte", 3}, {"bit_length", 16}};
    const Json badBound = {
        {"field", "Voltage"}, {"byte", 2}, {"bit_length", 16}, {"special_values", {{{"lower", "0"}, {"upper", 1}}}}};
    struct Case {
        const char* name;
        Json profile;
        Use use;
        const char* message;
    };
    const Case cases[] = {
        {"slot stride missing", withLayout("BMS40", "0208", Json{{"id", "V"}}), layoutsOf("0208"),
         "Saved layout V of 0208 needs an integer 'stride'."},
        {"slot stride a double", withLayout("BMS40", "0202", Json{{"id", "T"}, {"stride", 5.0}}), layoutsOf("0202"),
         "Saved layout T of 0202 needs an integer 'stride'."},
        {"slot stride too short", withLayout("BMS40", "0208", Json{{"id", "V"}, {"stride", 1}}), layoutsOf("0208"),
         "Saved layout V of 0208 has a stride too short for its slot values."},
        {"pack header missing", withLayout("BMS40", "0304", changed(minimalPackLayout(), "headerBytes", nullptr)),
         layoutsOf("0304"), "Saved layout P of 0304 needs an integer 'headerBytes'."},
        {"pack stride too short", withLayout("BMS40", "0304", changed(minimalPackLayout(), "stride", 12)),
         layoutsOf("0304"), "Saved layout P of 0304 has a stride too short for its pack values."},
        {"module battery type missing", withLayout("BMS50", "0208", changed(moduleLayout(), "batteryTypeId", nullptr)),
         layoutsOf("0208"), "Saved layout M of 0208 needs an integer 'batteryTypeId'."},
        {"module count text", withLayout("BMS50", "0302", changed(moduleLayout(), "count", "2")), layoutsOf("0302"),
         "Saved layout M of 0302 needs an integer 'count'."},
        {"module negative header", withLayout("BMS50", "0304", changed(moduleLayout(), "headerBytes", -1)),
         layoutsOf("0304"), "Saved layout M of 0304 has a negative count, header or stride."},
        {"items per module 0", withLayout("BMS50", "0208", changed(moduleLayout(), "itemsPerModule", 0)),
         layoutsOf("0208"), "Saved layout M of 0208 needs a positive 'itemsPerModule'."},
        {"items per module missing", withLayout("BMS50", "0202", changed(moduleLayout(), "itemsPerModule", nullptr)),
         layoutsOf("0202"), "Saved layout M of 0202 needs an integer 'itemsPerModule'."},
        {"record fields not a list", withLayout("BMS50", "0208", withFields(moduleLayout(), Json::object())),
         layoutsOf("0208"), "Saved layout M of 0208 needs a list of record fields."},
        {"record field byte missing",
         withLayout("BMS50", "0208", withFields(moduleLayout(), {{{"field", "Voltage"}, {"bit_length", 16}}})),
         layoutsOf("0208"), "Saved layout M of 0208 needs an integer 'byte'."},
        {"record field past its record",
         withLayout("BMS50", "0208", withFields(moduleLayout(), Json::array({pastRecord}))), layoutsOf("0208"),
         "Saved layout M of 0208 has a record field that reads past its own record."},
        {"record special bound text", withLayout("BMS50", "0208", withFields(moduleLayout(), Json::array({badBound}))),
         layoutsOf("0208"), "Saved layout M of 0208 has a special value whose bounds are not numbers."},
        {"layouts not a list", mercedesProfile("BMS40", {}, {{"layouts", {{"0202", Json::object()}}}}),
         layoutsOf("0202"), "The saved layouts of 0202 are not a list."},
        {"policy limit text", mercedesProfile("BMS40", {}, {{"healthPolicy", {{"maximumReportPercent", "99"}}}}),
         policy, "The health policy needs a number 'maximumReportPercent'."},
        {"definitions not a list", definitionsNotAList, definitions,
         "The profile's source definitions are not a list."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MercedesDecoderProfile profile(c.profile);
        try {
            c.use(profile);
            ADD_FAILURE() << "no FormatError";
        } catch (const FormatError& error) {
            EXPECT_EQ(std::string(error.what()), std::string("FormatException: ") + c.message);
        }
    }
}

TEST(MercedesDecoderProfile, aMalformedPartSpoilsOnlyTheDecodingThatNeedsIt) {
    Json profile = mercedesProfile("BMS40", {sourceField("010C", "Vehicle_Odometer", 3, 24, 0, 0.1)},
                                   {{"layouts", {{"0208", {{{"id", "V"}}}}, {"0303", "ignored"}}},
                                    {"healthPolicy", {{"minimumQualityPercent", "80"}}}});
    const MercedesDecoderProfile typed(profile);

    EXPECT_EQ(MercedesDecoder::inspectDid(typed, "010C", bytes("0186A0")).fields["Mileage"], 10000.0);
    EXPECT_THROW((void)MercedesDecoder::inspectDid(typed, "0208", bytes("00000001 0E74")), FormatError);
    EXPECT_THROW((void)MercedesDecoder::inspectDid(typed, "0304", QByteArray(12, 0)), FormatError);

    // Another family reads no layouts at all, so its own errors never arise.
    profile["decoder"]["family"] = "BMS60";
    const MercedesDecoderProfile unsupported(profile);
    EXPECT_THAT(MercedesDecoder::inspectDid(unsupported, "0208", bytes("00000001 0E74")).warnings,
                ::testing::ElementsAre("Unsupported Mercedes source family."));
}

} // namespace
} // namespace kelvara
