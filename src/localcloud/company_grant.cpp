#include "localcloud/company_grant.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/hex.h"
#include "platform/strict_base64.h"

#include <regex>

namespace kelvara::localcloud {
namespace {

constexpr std::size_t kMaxScenarioBytes = 4 * 1024 * 1024;

[[noreturn]] void malformed(const std::string& member) {
    throw FormatError("The scenario's batteryController." + member + " is missing or malformed.");
}

QByteArray base64Member(const Json& controller, const char* member, qsizetype maximum) {
    const auto text = optionalString(controller, member);
    const auto bytes = text ? decodeStrictBase64(*text) : std::nullopt;
    if (!bytes || bytes->isEmpty() || bytes->size() > maximum) {
        malformed(member);
    }
    return *bytes;
}

} // namespace

CompanyGrant CompanyGrant::fromScenario(const Json& scenario) {
    const Json* controller = scenario.is_object() ? optionalMember(scenario, "batteryController") : nullptr;
    if (!controller || !controller->is_object()) {
        throw FormatError("The scenario has no batteryController object.");
    }
    CompanyGrant grant;
    grant.family = optionalString(*controller, "family").value_or("");
    if (grant.family != "BMS40" && grant.family != "BMS50") {
        malformed("family");
    }
    grant.vin = optionalString(*controller, "vin").value_or("");
    if (!std::regex_match(grant.vin, std::regex("[A-HJ-NPR-Z0-9]{17}"))) {
        malformed("vin");
    }
    grant.certificate = base64Member(*controller, "certificate", 65535);
    const auto serial = parseHexBytes(optionalString(*controller, "serial").value_or(""));
    if (!serial || serial->isEmpty() || serial->size() > 16) {
        malformed("serial");
    }
    grant.serial = *serial;
    const auto role = optionalMember(*controller, "role");
    if (!role || !isJsonInteger(*role) || *role < 1 || *role > 127) {
        malformed("role");
    }
    grant.role = role->get<int>();
    grant.proof = base64Member(*controller, "proof", 65535);
    return grant;
}

CompanyGrant CompanyGrant::fromScenarioFile(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error) {
        throw FileSystemError("Cannot read the scenario (" + error.message() + ")", file.string());
    }
    if (size > kMaxScenarioBytes) {
        throw FormatError("The scenario is larger than " + std::to_string(kMaxScenarioBytes) + " bytes.");
    }
    return fromScenario(parseJson(readFile(file), file.filename().string()));
}

} // namespace kelvara::localcloud
