/*
 * Turns a profile's JSON into the settings the decoder reads: the BMS family, the byte order,
 * which response each DID uses, the source field definitions, saved layouts per DID, and the
 * health acceptance policy. A format error in the definitions, in one DID's layouts, or in the
 * health policy is captured as an exception_ptr. That error is rethrown only from the matching
 * accessor: definitionsOf, layoutsOf or healthPolicy. A broken section therefore fails only the
 * readings that use it. The family decides which layout kind each array or capacity DID gets.
 * coreDidOf and the special-value helpers are shared with the decoder.
 */
#include "brands/mercedes/mercedes_decoder_profile.h"

#include "core/error.h"
#include "core/text.h"
#include "brands/mercedes/mercedes_profile_reading.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kelvara {

using detail::integerOf;
using detail::memberOf;
using detail::numberOf;
using detail::objectOf;
using detail::requiredInteger;

namespace {

bool isTrue(const Json& value) {
    // Only a JSON boolean true counts; the string "true" or the number 1 does not.
    return value.is_boolean() && value.get<bool>();
}

MercedesFamily familyOf(const Json& family) {
    // The match is exact and case-sensitive; anything else is unsupported, which later drops all
    // saved layouts.
    const std::string text = jsonText(family);
    return text == "BMS40"   ? MercedesFamily::bms40
           : text == "BMS50" ? MercedesFamily::bms50
                             : MercedesFamily::unsupported;
}

// Joins the compact JSON of six members with slashes. Definitions with the same byte, bit
// position, bit length and n0/n1/d0 conversion get equal text.
std::string layoutIdentityOf(const Json& definition) {
    const Json& conversion = memberOf(definition, "conversion");
    const std::array<const Json*, 6> parts{&memberOf(definition, "response_byte"),
                                           &memberOf(definition, "bit_position"),
                                           &memberOf(definition, "bit_length"),
                                           &memberOf(conversion, "n0"),
                                           &memberOf(conversion, "n1"),
                                           &memberOf(conversion, "d0")};
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        text += (i ? "/" : "") + dumpCompact(*parts[i]);
    }
    return text;
}

std::vector<MercedesRecordField> recordFields(const Json& layout, std::int64_t stride, const std::string& what) {
    const Json& fields = memberOf(layout, "fields");
    // A missing or non-list "fields" member is a format error for the whole layout.
    if (!fields.is_array()) {
        throw FormatError(what + " needs a list of record fields.");
    }
    std::vector<MercedesRecordField> result;
    for (const Json& field : fields) {
        // Entries that are not objects are skipped without error.
        if (!field.is_object()) {
            continue;
        }
        const std::int64_t offset = requiredInteger(field, "byte", what);
        const std::int64_t bits = requiredInteger(field, "bit_length", what);
        // A field must be 1 to 4 whole bytes and end within the stride. For example, in stride 8 a
        // 32-bit field at byte 6 would end at byte 10 and is rejected.
        if (bits < 8 || bits > 32 || bits % 8 != 0 || offset < 0 || offset + bits / 8 > stride) {
            throw FormatError(what + " has a record field that reads past its own record.");
        }
        result.push_back({jsonText(memberOf(field, "field")), offset, bits / 8,
                          specialValuesFromJson(memberOf(field, "special_values"), what)});
    }
    return result;
}

void readModuleLayout(MercedesSavedLayout& layout, const Json& json) {
    const std::string& what = layout.name;
    layout.batteryTypeId = requiredInteger(json, "batteryTypeId", what);
    layout.count = requiredInteger(json, "count", what);
    layout.stride = requiredInteger(json, "stride", what);
    layout.headerBytes = requiredInteger(json, "headerBytes", what);
    // Count may be zero. The stride is checked before recordFields uses it as the bound for every
    // field.
    if (layout.count < 0 || layout.stride < 1 || layout.headerBytes < 0) {
        throw FormatError(what + " has a negative count, header or stride.");
    }
    layout.fields = recordFields(json, layout.stride, what);
    // itemsPerModule is needed only for module arrays, where it sets the size of the module
    // groups.
    if (layout.kind == MercedesLayoutKind::moduleArray) {
        layout.itemsPerModule = requiredInteger(json, "itemsPerModule", what);
        if (layout.itemsPerModule < 1) {
            throw FormatError(what + " needs a positive 'itemsPerModule'.");
        }
    }
}

void readPackLayout(MercedesSavedLayout& layout, const Json& json, bool present) {
    layout.headerBytes = requiredInteger(json, "headerBytes", layout.name);
    layout.stride = requiredInteger(json, "stride", layout.name);
    // headerBytes is not bounded here; packLayout later accepts only layouts whose header is 1.
    layout.scope = memberOf(json, "scope");
    layout.numberedPack = layout.scope == Json("numberedPack");
    layout.relativeScalingConflict = isTrue(memberOf(json, "relativeScalingConflict"));
    // 0302 holds one 32-bit capacity per pack; 0304 relative, capacity, quality and label.
    if (layout.stride < (layout.numberedPack ? 1 : 0) + (present ? 12 : 4)) {
        throw FormatError(layout.name + " has a stride too short for its pack values.");
    }
}

// BMS40 maps to slot arrays and pack capacities, and BMS50 to module arrays and module capacities.
// Any other DID, or an unsupported family, gets no layout kind.
std::optional<MercedesLayoutKind> layoutKindOf(MercedesFamily family, MercedesCoreDid did) {
    const bool arrays = did == MercedesCoreDid::cellVoltages || did == MercedesCoreDid::cellTemperatures;
    const bool capacities = did == MercedesCoreDid::initialCapacity || did == MercedesCoreDid::presentCapacity;
    if (family == MercedesFamily::unsupported || (!arrays && !capacities)) {
        return std::nullopt;
    }
    if (family == MercedesFamily::bms40) {
        return arrays ? MercedesLayoutKind::slotArray : MercedesLayoutKind::packCapacity;
    }
    return arrays ? MercedesLayoutKind::moduleArray : MercedesLayoutKind::moduleCapacity;
}

double policyNumber(const Json& policy, const char* key, double fallback) {
    const Json& value = memberOf(policy, key);
    // A null value falls back to the default passed in. A value that is present but not a number
    // is a format error, which the profile constructor stores.
    if (value.is_null()) {
        return fallback;
    }
    if (!value.is_number()) {
        throw FormatError(std::string("The health policy needs a number '") + key + "'.");
    }
    return value.get<double>();
}

} // namespace

MercedesCoreDid coreDidOf(std::string_view did) {
    // The match is exact and case-sensitive on the DID text; any DID not listed maps to other.
    // Several DIDs share the identity kind.
    static const std::array<std::pair<std::string_view, MercedesCoreDid>, 19> kinds{{
        {"F190", MercedesCoreDid::vin},
        {"F100", MercedesCoreDid::identity},
        {"F111", MercedesCoreDid::identity},
        {"F121", MercedesCoreDid::identity},
        {"F150", MercedesCoreDid::identity},
        {"F151", MercedesCoreDid::identity},
        {"0210", MercedesCoreDid::identity},
        {"010C", MercedesCoreDid::odometer},
        {"012F", MercedesCoreDid::packVoltage},
        {"0203", MercedesCoreDid::current},
        {"0206", MercedesCoreDid::stateOfCharge},
        {"0201", MercedesCoreDid::temperatureSummary},
        {"0207", MercedesCoreDid::cellVoltageSummary},
        {"0303", MercedesCoreDid::labelCapacity},
        {"0304", MercedesCoreDid::presentCapacity},
        {"0302", MercedesCoreDid::initialCapacity},
        {"020F", MercedesCoreDid::stateOfHealth},
        {"0202", MercedesCoreDid::cellTemperatures},
        {"0208", MercedesCoreDid::cellVoltages},
    }};
    const auto found = std::find_if(kinds.begin(), kinds.end(), [did](const auto& kind) { return kind.first == did; });
    return found == kinds.end() ? MercedesCoreDid::other : found->second;
}

std::vector<MercedesSpecialValue> specialValuesFromJson(const Json& specialValues, std::string_view what) {
    // A null input means no special values, and entries that are not objects are skipped. A
    // non-list throws, and bad bounds throw as well.
    if (specialValues.is_null()) {
        return {};
    }
    if (!specialValues.is_array()) {
        throw FormatError(std::string(what) + " has special values that are not a list.");
    }
    std::vector<MercedesSpecialValue> result;
    for (const Json& special : specialValues) {
        if (special.is_object()) {
            result.push_back({detail::specialBound(memberOf(special, "lower"), what),
                              detail::specialBound(memberOf(special, "upper"), what),
                              jsonText(memberOf(special, "text"))});
        }
    }
    return result;
}

const MercedesSpecialValue* matchingSpecialValue(const std::vector<MercedesSpecialValue>& values, double raw) {
    const auto found = std::find_if(values.begin(), values.end(), [raw](const MercedesSpecialValue& special) {
        // Both bounds are inclusive, and the first match in list order wins. The pointer stays
        // valid only as long as the vector it points into.
        return special.lower <= raw && raw <= special.upper;
    });
    return found == values.end() ? nullptr : &*found;
}

std::optional<MercedesSourceDefinition> MercedesSourceDefinition::fromJson(const Json& definition) {
    const Json& name = memberOf(definition, "field");
    const Json& conversion = memberOf(definition, "conversion");
    // A definition with a missing or wrongly typed name, bit length, response byte or conversion
    // is dropped, not reported.
    if (!definition.is_object() || !name.is_string() || !memberOf(definition, "bit_length").is_number_integer() ||
        !memberOf(definition, "response_byte").is_number_integer() || !conversion.is_object()) {
        return std::nullopt;
    }
    MercedesSourceDefinition result;
    // The DID is upper-cased, so a "0x0304" entry is stored as "0X0304", which is the form
    // definitionsOf looks for.
    result.did = toUpperAscii(jsonText(memberOf(definition, "did")));
    result.field = name.get<std::string>();
    result.responseByte = *integerOf(memberOf(definition, "response_byte"));
    result.bitLength = *integerOf(memberOf(definition, "bit_length"));
    result.bitPosition = memberOf(definition, "bit_position");
    result.n0 = numberOf(memberOf(conversion, "n0"));
    result.n1 = numberOf(memberOf(conversion, "n1"));
    result.d0 = numberOf(memberOf(conversion, "d0"));
    result.layoutIdentity = layoutIdentityOf(definition);
    result.responseId = memberOf(definition, "response_id");
    result.unit = memberOf(definition, "unit");
    result.parameterId = memberOf(definition, "parameter_id");
    result.dopId = memberOf(definition, "dop_id");
    result.formula = memberOf(definition, "formula");
    result.responseByteJson = memberOf(definition, "response_byte");
    result.bitLengthJson = memberOf(definition, "bit_length");
    // A bad special-value list does not drop the definition; the error is kept on it instead.
    try {
        result.specialValues = specialValuesFromJson(memberOf(definition, "special_values"), result.field);
    } catch (const FormatError&) {
        result.formatError = std::current_exception();
    }
    return result;
}

std::optional<std::int64_t> MercedesSavedLayout::length() const {
    // Empty when multiplyAdd yields no value; moduleLayout then never matches this layout.
    return detail::multiplyAdd(count, stride, headerBytes);
}

MercedesSavedLayout MercedesSavedLayout::fromJson(MercedesLayoutKind kind, const std::string& did, const Json& json) {
    MercedesSavedLayout layout;
    layout.kind = kind;
    // This name labels every format error thrown while this layout is read.
    layout.name = "Saved layout " + jsonText(memberOf(json, "id")) + " of " + did;
    layout.id = memberOf(json, "id");
    layout.containerId = memberOf(json, "containerId");
    layout.moduleIteratorId = memberOf(json, "moduleIteratorId");
    layout.structureId = memberOf(json, "structureId");
    switch (kind) {
    case MercedesLayoutKind::slotArray:
        layout.stride = requiredInteger(json, "stride", layout.name);
        // A slot must hold at least the 2-byte raw value. Slot arrays read no header, because
        // their count prefix is fixed by arrayCandidates.
        if (layout.stride < 2) {
            throw FormatError(layout.name + " has a stride too short for its slot values.");
        }
        break;
    case MercedesLayoutKind::packCapacity:
        readPackLayout(layout, json, coreDidOf(did) == MercedesCoreDid::presentCapacity);
        break;
    case MercedesLayoutKind::moduleArray:
    case MercedesLayoutKind::moduleCapacity:
        readModuleLayout(layout, json);
        break;
    }
    return layout;
}

MercedesHealthPolicy MercedesHealthPolicy::fromJson(const Json& policy) {
    MercedesHealthPolicy result;
    // Numbers absent from the JSON keep the struct's defaults. The policy is enabled only by a
    // literal true.
    result.enabled = isTrue(memberOf(policy, "enabled"));
    result.id = memberOf(policy, "id");
    result.minimumQualityPercent = policyNumber(policy, "minimumQualityPercent", result.minimumQualityPercent);
    result.minimumReportPercent = policyNumber(policy, "minimumReportPercent", result.minimumReportPercent);
    result.maximumReportPercent = policyNumber(policy, "maximumReportPercent", result.maximumReportPercent);
    result.matchedNumberedPackInitialRatioFallback = isTrue(
        memberOf(policy, "matchedNumberedPackInitialRatioFallback"));
    return result;
}

MercedesDecoderProfile::MercedesDecoderProfile(const Json& profile) {
    const Json& decoder = objectOf(memberOf(profile, "decoder"));
    m_family = familyOf(memberOf(decoder, "family"));
    m_rawCoreReads = isTrue(memberOf(decoder, "rawCoreReads"));
    // Only the exact string "little" selects little-endian; anything else reads as big-endian.
    m_littleEndian = memberOf(decoder, "byteOrder") == Json("little");
    for (const auto& [did, response] : objectOf(memberOf(decoder, "selectedResponses")).items()) {
        // DIDs whose selected response is null get no entry, so definitionsOf accepts every
        // response for them.
        if (!response.is_null()) {
            m_selectedResponses.emplace(did, jsonText(response));
        }
    }
    readDefinitions(memberOf(objectOf(memberOf(profile, "sourceSnapshot")), "fields"));
    readLayouts(objectOf(memberOf(decoder, "layouts")));
    try {
        m_healthPolicy = MercedesHealthPolicy::fromJson(objectOf(memberOf(decoder, "healthPolicy")));
    } catch (const FormatError&) {
        m_healthPolicyError = std::current_exception();
    }
}

// A null list means no definitions. A non-list is stored as an error, and individual malformed
// entries are skipped.
void MercedesDecoderProfile::readDefinitions(const Json& definitions) {
    if (definitions.is_null()) {
        return;
    }
    if (!definitions.is_array()) {
        m_definitionsError = std::make_exception_ptr(FormatError("The profile's source definitions are not a list."));
        return;
    }
    for (const Json& definition : definitions) {
        if (auto parsed = MercedesSourceDefinition::fromJson(definition)) {
            m_definitions.push_back(std::move(*parsed));
        }
    }
}

void MercedesDecoderProfile::readLayouts(const Json& saved) {
    for (const auto& [did, list] : saved.items()) {
        const auto kind = layoutKindOf(m_family, coreDidOf(did));
        if (!kind || list.is_null()) {
            continue;
        }
        // The entry is created before parsing, so that a failed list still leaves its error for
        // layoutsOf to rethrow.
        Layouts& layouts = m_layouts[did];
        try {
            if (!list.is_array()) {
                throw FormatError("The saved layouts of " + did + " are not a list.");
            }
            for (const Json& layout : list) {
                if (layout.is_object()) {
                    layouts.layouts.push_back(MercedesSavedLayout::fromJson(*kind, did, layout));
                }
            }
        } catch (const FormatError&) {
            // One bad layout discards every layout of that DID, not just the faulty one.
            layouts.layouts.clear();
            layouts.formatError = std::current_exception();
        }
    }
}

std::vector<const MercedesSourceDefinition*> MercedesDecoderProfile::definitionsOf(const std::string& did,
                                                                                   const std::string& field) const {
    if (m_definitionsError) {
        std::rethrow_exception(m_definitionsError);
    }
    // For example, a request for "0304" matches definitions stored as "0X0304". When a response is
    // selected for the DID, a definition must also carry that response id.
    const std::string wantedDid = "0X" + did;
    const auto selected = m_selectedResponses.find(did);
    std::vector<const MercedesSourceDefinition*> candidates;
    for (const MercedesSourceDefinition& definition : m_definitions) {
        if (definition.did != wantedDid || definition.field != field ||
            (selected != m_selectedResponses.end() && jsonText(definition.responseId) != selected->second)) {
            continue;
        }
        candidates.push_back(&definition);
    }
    return candidates;
}

const std::vector<MercedesSavedLayout>& MercedesDecoderProfile::layoutsOf(const std::string& did) const {
    // A DID with no saved entry gets this static empty list, so callers find no matching layout
    // and decode nothing.
    static const std::vector<MercedesSavedLayout> none;
    const auto found = m_layouts.find(did);
    if (found == m_layouts.end()) {
        return none;
    }
    if (found->second.formatError) {
        std::rethrow_exception(found->second.formatError);
    }
    return found->second.layouts;
}

const MercedesHealthPolicy& MercedesDecoderProfile::healthPolicy() const {
    // Every caller that asks for the policy throws while the policy section is malformed, even
    // when it only checks enabled.
    if (m_healthPolicyError) {
        std::rethrow_exception(m_healthPolicyError);
    }
    return m_healthPolicy;
}

} // namespace kelvara
