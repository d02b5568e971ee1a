// Registration lookup answers as the vehicle-data service and the open data deliver them: the
// normalisers turn any JSON into a record, and the model texts they read (thousands of
// characters long, if the service says so) are matched without exhausting the stack.

#include "cloud/vehicle_lookup_normalizers.h"
#include "core/error.h"
#include "core/json.h"
#include "fuzz_support.h"
#include "models/input_rules.h"
#include "models/mercedes_model_alias.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    const std::string_view text = fuzz::text(data, size);
    (void)mercedesModelAlias(text);
    (void)matchSupportedModel(text, std::vector<std::string>{"C-Class", "GLC", "EQE", "EX30"});
    try {
        (void)normalizeRegistrationPlate(text);
    } catch (const Error&) {}
    // An answer is {"result": <vehicle-data result>, "vehicle": <RDW row>, "fuels": <RDW rows>}.
    Json answer;
    try {
        answer = parseJson(text, "answer");
    } catch (const Error&) {
        return 0;
    }
    if (!answer.is_object()) {
        return 0;
    }
    const auto member = [&](const char* key) { return answer.contains(key) ? answer[key] : Json::object(); };
    try {
        const Json record = normalizeTavrelVehicle(member("result"), "AB12345");
        fuzz::require(record.is_object() && record["license_plate"] == "AB12345");
        (void)normalizeRdwVehicle(member("vehicle"), member("fuels"), "AB12345");
    } catch (const Error&) {}
    return 0;
}
