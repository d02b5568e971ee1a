#include "models/diagnostic_profile.h"

#include "core/error.h"
#include "core/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace kelvara {
namespace {

[[noreturn]] void wrongType(std::string_view key, std::string_view expected) {
    throw FormatError("Profile key '" + std::string(key) + "' must be " + std::string(expected) + ".");
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

DiagnosticProfile::DiagnosticProfile(Json profile) : m_profile(std::make_shared<const Json>(std::move(profile))) {
    if (!m_profile->is_object()) {
        throw FormatError("A profile must be a JSON object.");
    }
    if (id().empty() || models().empty() || requests().empty()) {
        throw FormatError("A profile needs an id, supported models and read requests.");
    }
    for (const Json& request : *arrayMember("requests")) {
        if (!request.is_object()) {
            wrongType("requests", "a list of objects");
        }
        const auto did = request.find("did");
        if (did == request.end() || !parseHexAddress(*did)) {
            throw FormatError("Each read request needs a hexadecimal DID.");
        }
    }
}

const Json* DiagnosticProfile::member(std::string_view key) const {
    const auto it = m_profile->find(key);
    return it == m_profile->end() || it->is_null() ? nullptr : &*it;
}

std::string DiagnosticProfile::textMember(std::string_view key) const {
    const Json* value = member(key);
    return value ? jsonText(*value) : std::string();
}

Json DiagnosticProfile::objectMember(std::string_view key) const {
    const Json* value = member(key);
    if (!value) {
        return Json::object();
    }
    if (!value->is_object()) {
        wrongType(key, "an object");
    }
    return *value;
}

const Json* DiagnosticProfile::arrayMember(std::string_view key) const {
    const Json* value = member(key);
    if (value && !value->is_array()) {
        wrongType(key, "a list");
    }
    return value;
}

std::string DiagnosticProfile::id() const {
    return textMember("id");
}

std::string DiagnosticProfile::brand() const {
    return textMember("brand");
}

std::string DiagnosticProfile::name() const {
    for (const char* key : {"name", "label"}) {
        if (member(key)) {
            return textMember(key);
        }
    }
    return id();
}

std::vector<std::string> DiagnosticProfile::models() const {
    std::vector<std::string> result;
    if (const Json* models = arrayMember("models")) {
        for (const Json& model : *models) {
            result.push_back(jsonText(model));
        }
    }
    return result;
}

std::vector<Json> DiagnosticProfile::requests() const {
    std::vector<Json> result;
    if (const Json* requests = arrayMember("requests")) {
        for (const Json& request : *requests) {
            if (!request.is_object()) {
                wrongType("requests", "a list of objects");
            }
            result.push_back(request);
        }
    }
    return result;
}

Json DiagnosticProfile::doip() const {
    return objectMember("doip");
}

Json DiagnosticProfile::network() const {
    return objectMember("network");
}

Json DiagnosticProfile::decoder() const {
    return objectMember("decoder");
}

Json DiagnosticProfile::mercedesReadouts() const {
    return objectMember("mercedesReadouts");
}

std::string DiagnosticProfile::sourceIp() const {
    const Json network = this->network();
    for (const char* key : {"localIp", "sourceIp"}) {
        const auto it = network.find(key);
        if (it != network.end() && !it->is_null()) {
            return jsonText(*it);
        }
    }
    return {};
}

std::string DiagnosticProfile::vehicleIp() const {
    const Json network = this->network();
    const auto it = network.find("vehicleIp");
    return it == network.end() ? std::string() : jsonText(*it);
}

DiagnosticProfile DiagnosticProfile::copy() const {
    return DiagnosticProfile(parseJson(dumpCompact(*m_profile), "profile"));
}

std::optional<std::int64_t> parseHexAddress(const Json& value, std::int64_t maximum) {
    if (value.is_null()) {
        return std::nullopt;
    }
    const std::string given = jsonText(value);
    if (trimmed(given).empty()) {
        return std::nullopt;
    }
    const auto outOfRange = [&] { return FormatError("Hexadecimal value is outside its permitted range: " + given); };
    std::optional<std::int64_t> candidate;
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(INT64_MAX)) {
            candidate = static_cast<std::int64_t>(number);
        }
    } else if (value.is_number_integer()) {
        candidate = value.get<std::int64_t>();
    } else {
        std::string digits = trimmed(given);
        if (digits.starts_with("0x") || digits.starts_with("0X")) {
            digits.erase(0, 2);
        }
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isHexDigit)) {
            throw FormatError("Expected a hexadecimal value: " + given);
        }
        errno = 0;
        const long long parsed = std::strtoll(digits.c_str(), nullptr, 16);
        if (errno != ERANGE) {
            candidate = parsed;
        }
    }
    if (!candidate || *candidate < 0 || *candidate > maximum) {
        throw outOfRange();
    }
    return candidate;
}

std::optional<std::int64_t> parseHexSetting(const Json& value, std::int64_t maximum) {
    return parseHexAddress(Json(jsonText(value)), maximum);
}

bool isValidVin(std::string_view text) {
    const std::string vin = toUpperAscii(trimmed(text));
    if (vin.size() != 17) {
        return false;
    }
    return std::all_of(vin.begin(), vin.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'O' && c != 'Q');
    });
}

} // namespace kelvara
