/*
 * Turns the parsed readout plan JSON into the typed plan structures, going from plan to groups,
 * from groups to variants with their identification matches and read rules, and from rules to
 * fields, cell layouts and type selector. Structural problems raise FormatError with a message
 * naming the offending part, while list items that are not objects are skipped. The one exception
 * is a group's variants: anything thrown while parsing them is stored in that group's
 * `formatError` with the variants cleared, whereas bad group addresses or platforms still abort
 * the whole plan.
 */
#include "brands/mercedes/mercedes_readout_plan.h"

#include "core/error.h"
#include "models/diagnostic_profile.h"
#include "brands/mercedes/mercedes_profile_reading.h"
#include "brands/mercedes/mercedes_readout_decoder.h"

#include <algorithm>
#include <cmath>

namespace kelvara {

using detail::integerOf;
using detail::memberOf;
using detail::requiredInteger;
using detail::requiredNumber;

namespace {

/// The list `key`, or null when it may be absent; FormatError naming `what` otherwise.
const Json& listMember(const Json& object, std::string_view key, std::string_view what, bool required) {
    // A required list must be an array. An optional one may also come back null, and callers
    // iterate whatever is returned.
    const Json& value = memberOf(object, key);
    if ((required || !value.is_null()) && !value.is_array()) {
        throw FormatError(std::string(what) + " needs a list '" + std::string(key) + "'.");
    }
    return value;
}

// Only a real JSON boolean true counts, so a string "true" or the number 1 reads as false.
bool isTrue(const Json& value) {
    return value.is_boolean() && value.get<bool>();
}

// A missing key and a present value that parseHexAddress rejects fail with the same message.
std::uint16_t groupAddress(const Json& group, std::string_view key) {
    const auto* value = optionalMember(group, key);
    const auto address = value ? parseHexAddress(*value) : std::nullopt;
    if (!address) {
        throw FormatError("Readout group " + std::string(key) + " is missing or blank.");
    }
    return static_cast<std::uint16_t>(*address);
}

// Null means no ranges. Items that are not arrays are skipped, and an array item needs two numbers
// at its front, so [255, 255, "x"] gives the range 255..255.
std::vector<std::pair<double, double>> invalidRanges(const Json& invalid, const std::string& what) {
    std::vector<std::pair<double, double>> ranges;
    if (invalid.is_null()) {
        return ranges;
    }
    if (!invalid.is_array()) {
        throw FormatError(what + " needs a list of invalid ranges.");
    }
    for (const Json& pair : invalid) {
        if (!pair.is_array()) {
            continue;
        }
        if (pair.size() < 2 || !pair[0].is_number() || !pair[1].is_number()) {
            throw FormatError(what + " has an invalid range that is not a pair of numbers.");
        }
        ranges.emplace_back(pair[0].get<double>(), pair[1].get<double>());
    }
    return ranges;
}

MercedesTypeSelector typeSelector(const Json& selector) {
    constexpr const char* kWhat = "A readout plan selector";
    MercedesTypeSelector result;
    result.offset = requiredInteger(selector, "offset", kWhat);
    if (result.offset < 0) {
        throw FormatError("A readout plan selector needs an offset of at least 0.");
    }
    // A reply byte is compared as a number: other values can never be the battery type.
    for (const Json& value : listMember(selector, "allowed", kWhat, true)) {
        if (value.is_number()) {
            const double type = value.get<double>();
            if (type >= 0 && type <= 255 && std::floor(type) == type) {
                result.allowed.insert(static_cast<int>(type));
            }
        }
    }
    return result;
}

// Value and mask both go through hex, so a non-hex digit in either raises FormatError, and the DID
// is kept as its text form.
MercedesPlanMatch planMatch(const Json& match) {
    return MercedesPlanMatch{jsonText(memberOf(match, "did")),
                             MercedesReadoutDecoder::hex(requireString(match, "value")),
                             MercedesReadoutDecoder::hex(requireString(match, "mask"))};
}

// A rule that throws is not caught here; it propagates to the group's catch and discards every
// variant of that group.
MercedesPlanVariant planVariant(const Json& variant) {
    constexpr const char* kWhat = "A readout plan variant";
    MercedesPlanVariant result;
    result.name = memberOf(variant, "name");
    for (const Json& match : listMember(variant, "matches", kWhat, true)) {
        if (match.is_object()) {
            result.matches.push_back(planMatch(match));
        }
    }
    for (const Json& read : listMember(variant, "reads", kWhat, true)) {
        if (read.is_object()) {
            result.reads.push_back(MercedesReadRule::fromJson(read));
        }
    }
    return result;
}

} // namespace

MercedesPlanField MercedesPlanField::fromJson(const Json& field) {
    MercedesPlanField result;
    result.key = jsonText(memberOf(field, "key"));
    // The key goes into every error message, so a bad field can be told apart from its siblings.
    const std::string what = "Readout plan field '" + result.key + "'";
    result.field = memberOf(field, "field");
    result.offset = requiredInteger(field, "offset", what);
    result.bits = requiredInteger(field, "bits", what);
    if (result.offset < 0 || result.bits < 1 || result.bits > 32) {
        throw FormatError(what + " needs an offset of at least 0 and 1 to 32 bits.");
    }
    // Bytes needed for the bit count, rounded up: 1 bit gives 1, 12 bits give 2, and 32 bits give
    // 4.
    result.width = (result.bits + 7) / 8;
    result.littleEndian = isTrue(memberOf(field, "littleEndian"));
    result.isSigned = isTrue(memberOf(field, "signed"));
    // The support bit is optional, but when given it must name a bit within one byte.
    if (!memberOf(field, "supportBit").is_null()) {
        result.supportBit = requiredInteger(field, "supportBit", what);
        if (*result.supportBit < 0 || *result.supportBit > 7) {
            throw FormatError(what + " needs a support bit from 0 to 7.");
        }
    }
    result.invalid = invalidRanges(memberOf(field, "invalid"), what);
    // All four numbers are mandatory. There is no default scaling, so a field without factor or
    // add is rejected.
    result.factor = requiredNumber(field, "factor", what);
    result.add = requiredNumber(field, "add", what);
    result.min = requiredNumber(field, "min", what);
    result.max = requiredNumber(field, "max", what);
    result.unit = memberOf(field, "unit");
    return result;
}

MercedesCellDumpLayout MercedesCellDumpLayout::fromJson(const Json& layout) {
    const std::string what = "Qualified cell layout " + jsonText(memberOf(layout, "id"));
    MercedesCellDumpLayout result;
    result.id = memberOf(layout, "id");
    result.batteryTypeId = requiredInteger(layout, "batteryTypeId", what);
    result.headerBytes = requiredInteger(layout, "headerBytes", what);
    result.count = requiredInteger(layout, "count", what);
    result.stride = requiredInteger(layout, "stride", what);
    result.itemsPerModule = requiredInteger(layout, "itemsPerModule", what);
    // Each item carries five bytes; anything smaller would read into the next item or past the reply.
    if (result.stride < 5 || result.headerBytes < 0 || result.count < 0 || result.itemsPerModule < 1) {
        throw FormatError(what + " needs a stride of at least 5, a positive itemsPerModule and no negative sizes.");
    }
    // For example, headerBytes 3, count 96 and stride 5 give a length of 483. An overflow leaves
    // the length empty instead of wrapping.
    result.length = detail::multiplyAdd(result.count, result.stride, result.headerBytes);
    return result;
}

MercedesReadRule MercedesReadRule::fromJson(const Json& rule) {
    constexpr const char* kWhat = "A readout plan rule";
    MercedesReadRule result;
    result.json = rule;
    const auto did = optionalString(rule, "did");
    // The DID text must parse as a hex address. Both the text and its number are kept.
    const auto number = did ? parseHexAddress(Json(*did)) : std::nullopt;
    if (!number) {
        throw FormatError("Read rule DID is missing or blank.");
    }
    result.did = *did;
    result.didNumber = static_cast<int>(*number);
    // Rules are not marked anybody unless they say so.
    result.anybody = optionalBool(rule, "anybody").value_or(false);
    result.kind = jsonText(memberOf(rule, "kind"));
    if (const Json& reason = memberOf(rule, "reason"); !reason.is_null()) {
        result.reason = jsonText(reason);
    }
    // Absent is allowed and leaves the minimum unset, but a string such as "10" is rejected.
    const Json& minimumBytes = memberOf(rule, "minimumBytes");
    if (!minimumBytes.is_null() && !minimumBytes.is_number()) {
        throw FormatError("A readout plan rule needs a number 'minimumBytes'.");
    }
    result.minimumBytes = detail::numberOf(minimumBytes);
    result.reservedMask = integerOf(memberOf(rule, "reservedMask"));
    // An empty selector object counts as no selector, so the type byte is then not checked.
    if (const Json& selector = memberOf(rule, "selector"); selector.is_object() && !selector.empty()) {
        result.selector = typeSelector(selector);
    }
    for (const Json& field : listMember(rule, "fields", kWhat, false)) {
        if (field.is_object()) {
            result.fields.push_back(MercedesPlanField::fromJson(field));
        }
    }
    for (const Json& layout : listMember(rule, "layouts", "A qualified cell rule", false)) {
        if (layout.is_object()) {
            result.layouts.push_back(MercedesCellDumpLayout::fromJson(layout));
        }
    }
    // Absent members appear as null in the compact dump, so two rules compare by their raw text
    // and differ even in key order or number spelling.
    result.decodingSignature = dumpCompact(Json::array(
        {memberOf(rule, "kind"), memberOf(rule, "fields"), memberOf(rule, "selector"), memberOf(rule, "layouts")}));
    result.module = memberOf(rule, "module");
    result.source = memberOf(rule, "source");
    result.variants = memberOf(rule, "variants");
    result.responseId = memberOf(rule, "responseId");
    result.serviceId = memberOf(rule, "serviceId");
    return result;
}

// Keys outside these five, such as "did", change only `json` and leave the typed members like
// `didNumber` as they were.
void MercedesReadRule::set(std::string_view key, Json value) {
    if (key == "kind") {
        kind = jsonText(value);
    } else if (key == "reason") {
        reason = jsonText(value);
    } else if (key == "module") {
        module = value;
    } else if (key == "source") {
        source = value;
    } else if (key == "variants") {
        variants = value;
    }
    json[std::string(key)] = std::move(value);
}

// The platform must be listed, while a group without bmsFamily accepts any family.
bool MercedesReadoutGroup::appliesTo(const std::string& platform, const std::string& family) const {
    return std::find(platforms.begin(), platforms.end(), platform) != platforms.end() &&
           (!bmsFamily || *bmsFamily == family);
}

MercedesReadoutGroup MercedesReadoutGroup::fromJson(const Json& group) {
    MercedesReadoutGroup result;
    // A non-list raises FormatError through requireArray, and non-text entries are dropped.
    for (const Json& platform : requireArray(group, "platforms")) {
        if (platform.is_string()) {
            result.platforms.push_back(platform.get<std::string>());
        }
    }
    result.module = memberOf(group, "module");
    result.gateway = memberOf(group, "gateway");
    result.target = memberOf(group, "target");
    result.name = jsonText(result.module);
    // These address checks run outside the try below, so their FormatError ends parsing of the
    // whole plan.
    result.gatewayAddress = groupAddress(group, "gateway");
    result.targetAddress = groupAddress(group, "target");
    result.bmsFamily = optionalString(group, "bmsFamily");
    if (const auto* hints = optionalArray(group, "endpointHints")) {
        // Hints without a text `ip` are skipped rather than rejected.
        for (const Json& hint : *hints) {
            const Json& ip = memberOf(hint, "ip");
            if (ip.is_string()) {
                result.endpointHints.push_back(ip.get<std::string>());
            }
        }
    }
    result.source = memberOf(group, "source");
    // Any exception is kept, not only FormatError, and the variants are cleared so a half-parsed
    // list is never used.
    try {
        for (const Json& variant : listMember(group, "variants", "A readout plan group", false)) {
            if (variant.is_object()) {
                result.variants.push_back(planVariant(variant));
            }
        }
    } catch (...) {
        result.variants.clear();
        result.formatError = std::current_exception();
    }
    return result;
}

MercedesReadoutPlan MercedesReadoutPlan::fromJson(const Json& plan) {
    if (!plan.is_object()) {
        throw FormatError("The Mercedes readout plan must be a JSON object.");
    }
    MercedesReadoutPlan result;
    // A missing groups list yields a plan with no groups. `assetSha256` is not filled in here.
    if (const auto* groups = optionalArray(plan, "groups")) {
        for (const Json& group : *groups) {
            if (group.is_object()) {
                result.groups.push_back(MercedesReadoutGroup::fromJson(group));
            }
        }
    }
    return result;
}

} // namespace kelvara
