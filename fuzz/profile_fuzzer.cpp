// Diagnostic profiles as the profile repository reads them from files.

#include "core/error.h"
#include "core/json.h"
#include "fuzz_support.h"
#include "models/diagnostic_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    try {
        const DiagnosticProfile profile(parseJson(fuzz::text(data, size), "profile"));
        (void)profile.id();
        (void)profile.brand();
        (void)profile.name();
        (void)profile.models();
        for (const Json& request : profile.requests()) {
            (void)request.dump();
        }
        (void)profile.doip();
        (void)profile.network();
        (void)profile.decoder();
        (void)profile.mercedesReadouts();
        (void)profile.sourceIp();
        (void)profile.vehicleIp();
        (void)profile.copy();
    } catch (const Error&) {}
    return 0;
}
