#include "app/attempt_settings.h"

#include "app/vehicle_selection.h"
#include "core/text.h"
#include "models/input_rules.h"

#include <algorithm>

namespace kelvara {

bool setupReady(const RapidTestPageState& page) {
    return page.profile && !trimmed(page.fields.testerAddress).empty() && !trimmed(page.fields.targetAddress).empty();
}

VehicleDetails attemptVehicle(const RapidTestPageState& page) {
    const Json& lookup = page.lookupRecord;
    VehicleDetails details;
    details.brand = page.brand;
    details.model = page.model;
    if (page.variant) {
        details.variantLabel = page.variant->label();
    } else if (const Json* label = optionalMember(lookup, "variant_label")) {
        details.variantLabel = jsonText(*label);
    } else if (const Json* model = optionalMember(lookup, "model")) {
        details.variantLabel = jsonText(*model);
    }
    details.vin = page.fields.vin;
    details.licensePlate = page.fields.registration;
    details.manufactureDate = page.fields.manufactureDate;
    details.modelYear = page.modelYear;
    if (page.variant) {
        details.catalogueVariantId = page.variant->id();
    } else if (const Json* id = optionalMember(lookup, "catalogue_variant_id")) {
        details.catalogueVariantId = jsonText(*id);
    }
    const Json* variantSource = page.variant ? optionalMember(page.variant->data, "source") : nullptr;
    const Json* lookupSource = optionalMember(lookup, "catalogue_source");
    if (variantSource && variantSource->is_object()) {
        details.catalogueSource = *variantSource;
    } else if (lookupSource && lookupSource->is_object()) {
        details.catalogueSource = *lookupSource;
    }
    details.attributes = page.variant ? page.variant->attributes() : Json::object();
    if (const Json* attributes = optionalMember(lookup, "attributes"); attributes && attributes->is_object()) {
        for (const auto& [name, value] : attributes->items()) {
            details.attributes[name] = value;
        }
    }
    const std::pair<const std::string*, const char*> typed[] = {{&page.fields.grossCapacity, kGrossCapacityAttribute},
                                                                {&page.fields.netCapacity, kNetCapacityAttribute},
                                                                {&page.fields.range, kRangeAttribute}};
    for (const auto& [text, name] : typed) {
        std::string number = *text;
        std::replace(number.begin(), number.end(), ',', '.');
        if (const auto value = numberFromText(number)) {
            details.attributes[name] = Json{{"value", *value}};
        }
    }
    details.lookupData = lookup;
    return details;
}

} // namespace kelvara
