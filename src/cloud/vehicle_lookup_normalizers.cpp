#include "cloud/vehicle_lookup_normalizers.h"

#include "core/error.h"
#include "core/text.h"
#include "models/mercedes_model_alias.h"

#include <QString>

#include <algorithm>
#include <array>
#include <optional>
#include <regex>

namespace kelvara {
namespace {

constexpr const char* kElectricRange = "Electric Range";

/// The member's text form; empty when absent or null.
std::string textOf(const Json& object, std::string_view key) {
    const Json* value = optionalMember(object, key);
    return value ? jsonText(*value) : std::string();
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

/// One value alone, several (without repeats, in order of first appearance) as a list.
Json distinctValues(const Json& list) {
    Json distinct = Json::array();
    for (const Json& value : list) {
        if (std::find(distinct.begin(), distinct.end(), value) == distinct.end()) {
            distinct.push_back(value);
        }
    }
    return distinct.size() == 1 ? distinct[0] : distinct;
}

const Json* nonEmptyList(const Json& object, std::string_view key) {
    const Json* list = optionalMember(object, key);
    return list && list->is_array() && !list->empty() ? list : nullptr;
}

std::optional<Json> attributeValue(const Json& item) {
    const Json* values = nonEmptyList(item, "values");
    if (!values) {
        return std::nullopt;
    }
    Json value = Json::object();
    value["value"] = distinctValues(*values);
    value["unit"] = item.contains("unit") ? item["unit"] : Json();
    if (const Json* authority = nonEmptyList(item, "authority_values")) {
        value["authority_value"] = distinctValues(*authority);
    }
    return value;
}

/// The number an attribute value stands for: its authority value, else its value; a number
/// itself, else the first number of a list.
std::optional<double> numberOfAttribute(const Json& value) {
    const Json* member = optionalMember(value, "authority_value");
    if (!member) {
        member = optionalMember(value, "value");
    }
    if (!member) {
        return std::nullopt;
    }
    if (member->is_number()) {
        return member->get<double>();
    }
    if (member->is_array()) {
        for (const Json& element : *member) {
            if (element.is_number()) {
                return element.get<double>();
            }
        }
    }
    return std::nullopt;
}

/// Of several electric ranges the smallest is kept, so a car is never promised more range than
/// one of its sources gives.
bool keepsEarlierValue(const Json& attributes, const std::string& name, const Json& value) {
    if (name != kElectricRange || !attributes.contains(name)) {
        return false;
    }
    const auto earlier = numberOfAttribute(attributes[name]);
    if (!earlier) {
        return false;
    }
    const auto later = numberOfAttribute(value);
    return !later || *later >= *earlier;
}

void addAttribute(Json& attributes, const Json& item) {
    const Json* name = optionalMember(item, "name");
    if (!name || !name->is_string()) {
        return;
    }
    const auto value = attributeValue(item);
    if (!value || keepsEarlierValue(attributes, name->get<std::string>(), *value)) {
        return;
    }
    attributes[name->get<std::string>()] = *value;
}

std::vector<const Json*> objectsOf(const Json& list) {
    std::vector<const Json*> objects;
    if (list.is_array()) {
        for (const Json& element : list) {
            if (element.is_object()) {
                objects.push_back(&element);
            }
        }
    }
    return objects;
}

const Json& subAttributes(const Json& element) {
    static const Json none = Json::array();
    const Json* list = optionalMember(element, "attributes");
    return list ? *list : none;
}

void addDrivetrain(Json& attributes, const Json& element) {
    for (const Json* sub : objectsOf(subAttributes(element))) {
        const Json* values = optionalMember(*sub, "values");
        if (values && values->is_array() && std::find(values->begin(), values->end(), Json("yes")) != values->end()) {
            attributes["drivetrain"] = sub->contains("name") ? (*sub)["name"] : Json();
            return;
        }
    }
}

Json tavrelAttributes(const Json& result) {
    const Json* source = optionalMember(result, "attributes");
    if (source && source->is_object()) {
        return *source;
    }
    Json attributes = Json::object();
    if (!source) {
        return attributes;
    }
    for (const Json* element : objectsOf(*source)) {
        const std::string name = textOf(*element, "name");
        if (name == "Type of Two Wheel Drive") {
            addDrivetrain(attributes, *element);
        } else if (name != "Drivetrain") {
            addAttribute(attributes, *element);
            for (const Json* sub : objectsOf(subAttributes(*element))) {
                addAttribute(attributes, *sub);
            }
        }
    }
    return attributes;
}

std::optional<Json> kilometres(const Json& number, const std::string& unit) {
    if (unit == "km" || unit == "mil") {
        const std::int64_t factor = unit == "km" ? 1 : 10;
        std::int64_t km = 0;
        if (number.is_number_integer() && !__builtin_mul_overflow(number.get<std::int64_t>(), factor, &km)) {
            return Json(km);
        }
        return Json(number.get<double>() * static_cast<double>(factor));
    }
    if (unit == "mi" || unit == "miles") {
        return Json(number.get<double>() * 1.609344);
    }
    return std::nullopt;
}

Json tavrelMileage(const Json& result) {
    const Json* source = optionalMember(result, "latest_mileage");
    if (!source) {
        source = optionalMember(result, "latest_milage");
    }
    Json mileage = source && source->is_object() ? *source : Json::object();
    const Json* value = optionalMember(mileage, "value");
    if (optionalMember(mileage, "km") || !value) {
        return mileage;
    }
    const auto number = numberFromText(jsonText(*value));
    const Json* unit = optionalMember(mileage, "unit");
    if (!number || number->get<double>() < 0) {
        return mileage;
    }
    if (const auto km = kilometres(*number, unit ? toLowerAscii(jsonText(*unit)) : "km")) {
        mileage["km"] = *km;
    }
    return mileage;
}

Json tavrelModelYear(const Json& result) {
    const Json* year = optionalMember(result, "model_year");
    if (!year) {
        return Json();
    }
    if (year->is_number_integer()) {
        return *year;
    }
    const auto parsed = parseDecimalInteger(trimmed(jsonText(*year)));
    return parsed ? Json(*parsed) : Json();
}

// ---- Open data

std::string rdwBrand(const std::string& merk) {
    const std::string lower = toLowerAscii(merk);
    if (contains(lower, "mercedes")) {
        return "Mercedes-Benz";
    }
    if (lower == "volvo") {
        return "Volvo";
    }
    if (lower == "renault") {
        return "Renault";
    }
    return merk;
}

bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

/// Whether `word` (lower case) stands in `lowerText` as a whole word.
bool containsWord(const std::string& lowerText, const std::string& word) {
    for (std::size_t at = lowerText.find(word); at != std::string::npos; at = lowerText.find(word, at + 1)) {
        const std::size_t after = at + word.size();
        if ((at == 0 || !isWordCharacter(lowerText[at - 1])) &&
            (after == lowerText.size() || !isWordCharacter(lowerText[after]))) {
            return true;
        }
    }
    return false;
}

std::string rdwSeries(const std::string& brand, const std::string& model) {
    static constexpr std::array kFamilies{"EX40", "XC40", "EX90", "ES90", "EX60", "EQE", "EQS", "CLA", "GLA"};
    std::optional<std::string> series;
    if (brand == "Mercedes-Benz") {
        series = mercedesModelAlias(model);
    }
    const std::string lowerModel = toLowerAscii(model);
    for (const char* family : kFamilies) {
        if (containsWord(lowerModel, toLowerAscii(family))) {
            series = family;
            break;
        }
    }
    if (brand == "Renault" && contains(lowerModel, "megane")) {
        series = "Mégane E-TECH";
    }
    return series.value_or(model);
}

std::string rdwEngineType(const Json& fuelRows) {
    std::vector<std::string> fuels;
    bool electric = false;
    bool combustion = false;
    for (const Json* row : objectsOf(fuelRows)) {
        std::string fuel = textOf(*row, "brandstof_omschrijving");
        if (fuel.empty()) {
            continue;
        }
        const std::string lower = toLowerAscii(fuel);
        electric = electric || contains(lower, "elektr");
        combustion = combustion || std::ranges::any_of(std::array{"benzine", "diesel", "lpg", "cng"},
                                                       [&](const char* kind) { return contains(lower, kind); });
        fuels.push_back(std::move(fuel));
    }
    if (electric) {
        return combustion ? "Plug-in Hybrid" : "Electric";
    }
    std::string joined;
    for (const std::string& fuel : fuels) {
        joined += (joined.empty() ? "" : ", ") + fuel;
    }
    return joined;
}

Json rdwFirstRegistrationDate(const std::string& date) {
    const bool eightDigits = date.size() == 8 &&
                             std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; });
    return eightDigits ? Json(date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2)) : Json();
}

Json rdwModelYear(const std::string& date) {
    const auto year = date.size() >= 4 ? parseDecimalInteger(date.substr(0, 4)) : std::nullopt;
    return year ? Json(*year) : Json();
}

Json rdwAttributes(const Json& fuelRows) {
    Json attributes = Json::object();
    for (const Json* row : objectsOf(fuelRows)) {
        const auto range = numberFromText(textOf(*row, "actie_radius_enkel_elektrisch_wltp"));
        if (range && range->get<double>() > 0) {
            Json value = Json::object();
            value["value"] = *range;
            value["unit"] = "km";
            attributes[kElectricRange] = std::move(value);
        }
    }
    return attributes;
}

} // namespace

std::string normalizeRegistrationPlate(std::string_view typed) {
    const QString text = QString::fromUtf8(typed.data(), static_cast<qsizetype>(typed.size()));
    QString kept;
    for (const QChar c : text) {
        if (!c.isSpace() && c != u'-') {
            kept.append(c);
        }
    }
    std::string plate = toUpperAscii(kept.toStdString());
    static const std::regex pattern("[A-Z0-9]{2,12}");
    if (!std::regex_match(plate, pattern)) {
        throw ArgumentError("Enter a valid registration number.", ErrorReason::invalidRegistration);
    }
    return plate;
}

Json normalizeTavrelVehicle(const Json& result, const std::string& plate) {
    Json attributes = tavrelAttributes(result);
    Json mileage = tavrelMileage(result);
    Json record = Json::object();
    for (const char* key :
         {"brand", "series", "model", "generation", "car_name", "engine_type", "vin", "variant", "variant_label"}) {
        record[key] = textOf(result, key);
    }
    record["model_year"] = tavrelModelYear(result);
    record["manufacture_date"] = result.contains("manufacture_date") ? result["manufacture_date"] : Json();
    record["latest_mileage"] = std::move(mileage);
    record["attributes"] = std::move(attributes);
    record["license_plate"] = plate;
    return record;
}

Json normalizeRdwVehicle(const Json& vehicle, const Json& fuelRows, const std::string& plate) {
    const std::string brand = rdwBrand(textOf(vehicle, "merk"));
    const std::string model = textOf(vehicle, "handelsbenaming");
    const std::string firstRegistration = textOf(vehicle, "datum_eerste_toelating");
    Json record = Json::object();
    record["brand"] = brand;
    record["series"] = rdwSeries(brand, model);
    record["model"] = model;
    record["car_name"] = brand + " " + model;
    record["generation"] = "";
    record["engine_type"] = rdwEngineType(fuelRows);
    record["model_year"] = rdwModelYear(firstRegistration);
    record["vin"] = "";
    record["first_registration_date"] = rdwFirstRegistrationDate(firstRegistration);
    record["manufacture_date"] = Json();
    record["latest_mileage"] = Json::object();
    record["attributes"] = rdwAttributes(fuelRows);
    record["license_plate"] = plate;
    record["lookup_country"] = "Netherlands";
    record["catalogue_confirmation_required"] = true;
    return record;
}

} // namespace kelvara
