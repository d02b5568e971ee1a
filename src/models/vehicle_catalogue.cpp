#include "models/vehicle_catalogue.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/text.h"
#include "models/input_rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <tuple>

namespace kelvara {
namespace {

constexpr const char* kManualLabel = "Manual battery details";
constexpr int kFirstModelYear = 1990;
// Capacities are decimal figures; the margin keeps a difference of exactly 0.6 inside the
// tolerance despite binary rounding (66.5 against 67.1).
constexpr double kCapacityTolerance = 0.6 + 1e-9;

const Json* presentMember(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string textMember(const Json& object, std::string_view key) {
    const Json* value = presentMember(object, key);
    return value ? jsonText(*value) : std::string();
}

/// Whether a model-year note, "(MY" in any case, opens at `at`.
bool modelYearNoteAt(std::string_view text, std::size_t at) {
    return at + 2 < text.size() && text[at] == '(' && (text[at + 1] == 'M' || text[at + 1] == 'm') &&
           (text[at + 2] == 'Y' || text[at + 2] == 'y');
}

/// `text` without its model-year notes, each from "(MY" to the next ")"; a note never closed
/// stays. Scanned by hand: std::regex recurses once per character, and a long label overflowed
/// the stack.
std::string withoutModelYearNotes(std::string_view text) {
    std::string kept;
    std::size_t from = 0;
    for (std::size_t open = text.find('('); open != std::string_view::npos; open = text.find('(', open + 1)) {
        if (!modelYearNoteAt(text, open)) {
            continue;
        }
        const std::size_t close = text.find(')', open);
        if (close == std::string_view::npos) {
            break;
        }
        kept.append(text.substr(from, open - from));
        from = close + 1;
        open = close;
    }
    kept.append(text.substr(from));
    return kept;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::string result;
    std::size_t start = 0;
    for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, start)) {
        result.append(text, start, found - start).append(to);
        start = found + from.size();
    }
    text = result.append(text, start, std::string::npos);
}

std::optional<std::int64_t> wholeNumber(std::string_view text) {
    return parseDecimalInteger(trimmed(text));
}

std::optional<double> decimalNumber(std::string_view text) {
    std::string number = trimmed(text);
    if (number.starts_with('+')) {
        number.erase(0, 1);
    }
    double value = 0;
    const char* end = number.data() + number.size();
    const auto [rest, error] = std::from_chars(number.data(), end, value, std::chars_format::general);
    if (number.empty() || error != std::errc() || rest != end) {
        return std::nullopt;
    }
    return value;
}

/// The one value an attribute stands for: an object's "authority_value" when set, else its
/// "value"; then a list's single distinct value. None when there is no such single value.
std::optional<Json> attributeValue(const Json& attributes, std::string_view name) {
    const Json* value = presentMember(attributes, name);
    if (value && value->is_object()) {
        const Json* authority = presentMember(*value, "authority_value");
        value = authority ? authority : presentMember(*value, "value");
    }
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_array()) {
        return *value;
    }
    std::vector<Json> distinct;
    for (const Json& item : *value) {
        if (std::find(distinct.begin(), distinct.end(), item) == distinct.end()) {
            distinct.push_back(item);
        }
    }
    return distinct.size() == 1 ? std::optional<Json>(distinct.front()) : std::nullopt;
}

std::optional<double> numberOf(const std::optional<Json>& value) {
    if (!value) {
        return std::nullopt;
    }
    if (value->is_number()) {
        return value->get<double>();
    }
    return value->is_string() ? decimalNumber(value->get<std::string>()) : std::nullopt;
}

bool isPositiveFinite(const std::optional<double>& value) {
    return value && std::isfinite(*value) && *value > 0;
}

bool keyCovers(std::string_view key, std::int64_t year) {
    const std::size_t firstDash = key.find('-');
    const auto first = wholeNumber(key.substr(0, firstDash));
    if (!first) {
        return false;
    }
    if (firstDash == std::string_view::npos) {
        return year == *first;
    }
    const auto last = wholeNumber(key.substr(key.rfind('-') + 1));
    return year >= *first && (!last || year <= *last);
}

[[noreturn]] void badEntry(const std::string& brand, const std::string& model, const std::string& key,
                           const std::string& problem) {
    throw FormatError("Vehicle catalogue entry " + brand + " / " + model + " / " + key + ": " + problem);
}

/// The shapes `variants` cannot read around: the year value and its elements.
void checkYearValue(const std::string& brand, const std::string& model, const std::string& key, const Json& list) {
    if (!list.is_array()) {
        badEntry(brand, model, key, "the year value must be a list of variant objects.");
    }
    for (const Json& entry : list) {
        if (!entry.is_object()) {
            badEntry(brand, model, key, "every variant must be an object.");
        }
    }
}

/// What is wrong with a variant object's members, which would otherwise be read as something
/// they are not; none when the entry is sound.
std::optional<std::string> entryShapeProblem(const Json& entry) {
    for (const char* name : {"id", "label"}) {
        const Json* text = presentMember(entry, name);
        if (text && !text->is_string() && !text->is_number()) {
            return std::string("\"") + name + "\" must be a text.";
        }
    }
    if (const Json* attributes = presentMember(entry, "attributes"); attributes && !attributes->is_object()) {
        return "\"attributes\" must be an object.";
    }
    if (const Json* years = presentMember(entry, "model_years");
        years && (!years->is_array() || !std::all_of(years->begin(), years->end(), isJsonInteger))) {
        return "\"model_years\" must be a list of whole years.";
    }
    return std::nullopt;
}

using CapacityKey = std::tuple<std::string, std::optional<double>, std::optional<double>>;

CapacityKey capacityKey(const VehicleVariant& variant) {
    return {VehicleCatalogue::stem(variant.label()), variant.attribute(kGrossCapacityAttribute),
            variant.attribute(kNetCapacityAttribute)};
}

} // namespace

std::string VehicleVariant::id() const {
    const Json* value = presentMember(data, "id");
    return value ? jsonText(*value) : brand + "/" + model + "/" + key + "/" + label();
}

std::string VehicleVariant::label() const {
    const Json* value = presentMember(data, "label");
    return value ? jsonText(*value) : std::string(kManualLabel);
}

Json VehicleVariant::attributes() const {
    const Json* value = presentMember(data, "attributes");
    return value && value->is_object() ? *value : Json::object();
}

std::string VehicleVariant::display() const {
    return key + " \xC2\xB7 " + label();
}

bool VehicleVariant::verifiedSource() const {
    const Json* source = presentMember(data, "source");
    return source && source->is_object();
}

bool VehicleVariant::hasBatteryDetails() const {
    const auto gross = attribute(kGrossCapacityAttribute);
    const auto net = attribute(kNetCapacityAttribute);
    return gross && net && std::isfinite(*gross) && std::isfinite(*net) && *net > 0 && *gross >= *net;
}

std::optional<double> VehicleVariant::attribute(std::string_view name) const {
    return numberOf(attributeValue(attributes(), name));
}

bool VehicleVariant::supportsYear(int year) const {
    if (const Json* years = presentMember(data, "model_years"); years && years->is_array()) {
        return std::any_of(years->begin(), years->end(),
                           [year](const Json& listed) { return isJsonInteger(listed) && listed == year; });
    }
    return keyCovers(key, year);
}

bool VehicleVariant::operator==(const VehicleVariant& other) const {
    return brand == other.brand && model == other.model && key == other.key && label() == other.label();
}

VehicleCatalogue::VehicleCatalogue(std::filesystem::path file, LocalDate today, Warn warn)
    : m_file(std::move(file)), m_today(std::move(today)), m_warn(std::move(warn)) {}

QCoro::Task<> VehicleCatalogue::load() {
    if (!m_data.empty()) {
        co_return;
    }
    Json decoded = parseJson(readFile(m_file), m_file.string());
    if (!decoded.is_object()) {
        throw FormatError("The vehicle catalogue must be a JSON object.");
    }
    m_data = withoutMalformedEntries(std::move(decoded));
}

Json VehicleCatalogue::withoutMalformedEntries(Json decoded) const {
    for (auto brand = decoded.begin(); brand != decoded.end(); ++brand) {
        if (!brand->is_object()) {
            continue;
        }
        for (auto model = brand->begin(); model != brand->end(); ++model) {
            if (!model->is_object()) {
                continue;
            }
            for (auto key = model->begin(); key != model->end(); ++key) {
                if (!key->is_array()) {
                    continue; // `variants` names this one when it is asked for the model
                }
                std::erase_if(*key->get_ptr<Json::array_t*>(), [&](const Json& entry) {
                    const auto problem = entry.is_object() ? entryShapeProblem(entry) : std::nullopt;
                    if (problem && m_warn) {
                        m_warn("Vehicle catalogue entry skipped", Json{{"brand", brand.key()},
                                                                       {"model", model.key()},
                                                                       {"key", key.key()},
                                                                       {"problem", *problem}});
                    }
                    return problem.has_value();
                });
            }
        }
    }
    return decoded;
}

std::vector<VehicleVariant> VehicleCatalogue::variants(const std::string& brand, const std::string& model,
                                                       std::optional<int> year) const {
    const Json* models = presentMember(m_data, brand);
    const Json* keys = models ? presentMember(*models, model) : nullptr;
    if (!keys || !keys->is_object()) {
        return {};
    }
    std::vector<VehicleVariant> usable;
    for (const auto& [key, list] : keys->items()) {
        checkYearValue(brand, model, key, list);
        for (const Json& entry : list) {
            VehicleVariant variant{brand, model, key, entry};
            if (variant.hasBatteryDetails() && (!year || variant.supportsYear(*year))) {
                usable.push_back(std::move(variant));
            }
        }
    }
    std::set<std::string> verifiedStems;
    for (const auto& variant : usable) {
        if (variant.verifiedSource()) {
            verifiedStems.insert(stem(variant.label()));
        }
    }
    std::erase_if(usable, [&](const VehicleVariant& variant) {
        return !variant.verifiedSource() && verifiedStems.contains(stem(variant.label()));
    });
    std::stable_sort(usable.begin(), usable.end(),
                     [](const VehicleVariant& a, const VehicleVariant& b) { return a.label() < b.label(); });
    return usable;
}

std::vector<int> VehicleCatalogue::years(const std::string& brand, const std::string& model) const {
    std::vector<int> result;
    for (int year = currentYear() + 1; year >= kFirstModelYear; --year) {
        if (!variants(brand, model, year).empty()) {
            result.push_back(year);
        }
    }
    return result;
}

std::optional<int> VehicleCatalogue::modelYear(const Json& lookup, std::chrono::year_month_day today) {
    const std::int64_t latest = static_cast<int>(today.year()) + 1;
    if (const auto year = wholeNumber(textMember(lookup, "model_year"));
        year && *year >= kFirstModelYear && *year <= latest) {
        return static_cast<int>(*year);
    }
    const std::string date = textMember(lookup, "manufacture_date");
    if (validManufactureDate(date, today)) {
        return static_cast<int>(*wholeNumber(date.substr(0, 4)));
    }
    return std::nullopt;
}

std::optional<VehicleVariant> VehicleCatalogue::match(const Json& lookup, const std::string& brand,
                                                      const std::string& model) const {
    return matchOn(lookup, brand, model, m_today());
}

std::optional<VehicleVariant> VehicleCatalogue::matchOn(const Json& lookup, const std::string& brand,
                                                        const std::string& model,
                                                        std::chrono::year_month_day today) const {
    const auto year = modelYear(lookup, today);
    if (!year) {
        return std::nullopt;
    }
    std::vector<VehicleVariant> candidates = variants(brand, model, *year);

    std::string words;
    for (const char* name : {"variant", "variant_label", "model", "car_name", "generation"}) {
        words += (words.empty() ? "" : " ") + normal(textMember(lookup, name));
    }
    std::vector<VehicleVariant> stemmed;
    std::size_t longest = 0;
    for (const auto& candidate : candidates) {
        const std::string candidateStem = stem(candidate.label());
        if (words.find(candidateStem) != std::string::npos) {
            longest = std::max(longest, candidateStem.size());
            stemmed.push_back(candidate);
        }
    }
    if (!stemmed.empty()) {
        std::erase_if(stemmed, [&](const VehicleVariant& v) { return stem(v.label()).size() != longest; });
        candidates = stemmed;
    }

    const Json* lookupAttributes = presentMember(lookup, "attributes");
    const Json attributes = lookupAttributes && lookupAttributes->is_object() ? *lookupAttributes : Json::object();
    for (const char* name : {kGrossCapacityAttribute, kNetCapacityAttribute}) {
        const auto wanted = numberOf(attributeValue(attributes, name));
        if (isPositiveFinite(wanted)) {
            std::erase_if(candidates, [&](const VehicleVariant& candidate) {
                const auto offered = candidate.attribute(name);
                return !offered || !(std::abs(*offered - *wanted) <= kCapacityTolerance);
            });
        }
    }
    if (stemmed.empty()) {
        const auto drivetrainOf = [](const Json& from) {
            const auto value = attributeValue(from, kDrivetrainAttribute);
            return value ? std::optional<std::string>(normal(jsonText(*value))) : std::nullopt;
        };
        const auto wanted = drivetrainOf(attributes);
        if (wanted == "awd" || wanted == "rwd" || wanted == "fwd") {
            std::erase_if(candidates, [&](const VehicleVariant& c) { return drivetrainOf(c.attributes()) != wanted; });
        }
    }

    std::set<CapacityKey> keys;
    for (const auto& candidate : candidates) {
        keys.insert(capacityKey(candidate));
    }
    return keys.size() == 1 ? std::optional<VehicleVariant>(candidates.front()) : std::nullopt;
}

Json VehicleCatalogue::enrichLookup(const Json& lookup) const {
    const std::string lookupBrand = normal(textMember(lookup, "brand"));
    std::optional<std::string> brand;
    for (const auto& [name, models] : m_data.items()) {
        if (normal(name) == lookupBrand) {
            brand = name;
            break;
        }
    }
    if (!brand && lookupBrand == "mercedes") {
        brand = "Mercedes-Benz";
    }
    if (!brand) {
        return lookup;
    }
    const std::vector<std::string> names = modelNames(*brand);
    auto model = matchSupportedModel(textMember(lookup, "series"), names);
    if (!model) {
        const char* typed = presentMember(lookup, "model") ? "model" : "car_name";
        model = matchSupportedModel(textMember(lookup, typed), names);
    }
    if (!model) {
        return lookup;
    }

    Json result = lookup;
    const auto today = m_today();
    const auto variant = matchOn(lookup, *brand, *model, today);
    if (!variant) {
        result["catalogue_status"] = "needs_variant";
        result["catalogue_confirmation_required"] = true;
        return result;
    }
    const Json* lookupAttributes = presentMember(lookup, "attributes");
    Json attributes = lookupAttributes && lookupAttributes->is_object() ? *lookupAttributes : Json::object();
    Json filled = Json::array();
    const Json offered = variant->attributes();
    for (const auto& [name, value] : offered.items()) {
        const auto own = attributeValue(attributes, name);
        const bool keep = name == kDrivetrainAttribute ? own && own->is_string() && !own->get<std::string>().empty()
                                                       : isPositiveFinite(numberOf(own));
        if (!keep) {
            attributes[name] = value;
            filled.push_back(name);
        }
    }
    result["brand"] = *brand;
    result["series"] = *model;
    result["attributes"] = std::move(attributes);
    result["model_year"] = *modelYear(lookup, today); // a match needs a model year
    result["variant_label"] = variant->label();
    result["catalogue_variant_id"] = variant->id();
    result["catalogue_status"] = "matched";
    result["catalogue_confirmation_required"] = false;
    result["catalogue_filled_fields"] = std::move(filled);
    if (const Json* source = presentMember(variant->data, "source")) {
        result["catalogue_source"] = *source;
    }
    return result;
}

std::string VehicleCatalogue::stem(std::string_view label) {
    // Blanks before a note need no removal: the normal form keeps letters and digits only.
    return normal(withoutModelYearNotes(label.substr(0, label.find(','))));
}

std::string VehicleCatalogue::normal(std::string_view text) {
    std::string spelled(text);
    replaceAll(spelled, "+", "plus");
    std::string result = comparableName(spelled);
    replaceAll(result, "amg", "");
    replaceAll(result, "extendedrange", "er");
    return result;
}

int VehicleCatalogue::currentYear() const {
    return static_cast<int>(m_today().year());
}

std::vector<std::string> VehicleCatalogue::modelNames(const std::string& brand) const {
    std::vector<std::string> names;
    if (const Json* models = presentMember(m_data, brand); models && models->is_object()) {
        for (const auto& [name, years] : models->items()) {
            names.push_back(name);
        }
    }
    return names;
}

} // namespace kelvara

std::size_t std::hash<kelvara::VehicleVariant>::operator()(const kelvara::VehicleVariant& variant) const {
    std::size_t seed = 0;
    for (const std::string& part : {variant.brand, variant.model, variant.key, variant.label()}) {
        seed ^= std::hash<std::string>{}(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}
