// Redaction of arbitrary log text and JSON, and its promise: a secret planted in any of its forms
// between arbitrary text never survives, whatever stands around it.

#include "core/error.h"
#include "core/json.h"
#include "fuzz_support.h"
#include "journal/capture_json_cache.h"
#include "journal/diagnostic_redaction.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

namespace {

constexpr const char* kMarker = "KLVMARK42Z";

const char* const kNames[] = {
    "password",      "new_password",  "Api-Key",     "x-api-key",   "client_secret",
    "idToken",       "refresh-token", "lease_token", "lease",       "PASSWORD_CLAIM_SIGNATURE",
    "privateKeyPem", "passwd",        "pwd",         "certificate", "proofHex",
    "signature",     "credentials",   "Cookie",      "Set-Cookie",  "Session",
    "voucherCode",   "Authorization",
};

std::string planted(int form, const std::string& name) {
    const std::string m = kMarker;
    switch (form) {
    case 0:
        return name + "=" + m;
    case 1:
        return name + ": " + m;
    case 2:
        return "\"" + name + "\": \"" + m + "\"";
    case 3:
        return "'" + name + "'='" + m + "'";
    case 4:
        return name + ":\n  " + m;
    case 5:
        return "Bearer " + m;
    case 6:
        return "eyJhbGciOiJIUzI1NiJ9.eyJ" + m + ".c2ln";
    case 7:
        return "?token=" + m;
    case 8:
        return "&X-Amz-Signature=" + m;
    case 9:
        return "-----BEGIN PRIVATE KEY-----\n" + m + "\n-----END PRIVATE KEY-----";
    case 10:
        return name + ": '" + m + "'";
    case 11:
        return name + "=\"" + m + "\"";
    case 12:
        return name + "='a'" + m + "'"; // a quote inside a value that was quoted without escaping it
    case 13:
        return "\"" + name + "\": \"a\\\"" + m + "\""; // an escaped quote inside the value
    case 14:
        return name + "=\"a\\\\\"" + m; // text glued to the closing quote
    default:
        return "Authorization: Basic " + m;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    FuzzedDataProvider input(data, size);
    const int form = input.ConsumeIntegralInRange<int>(0, 15);
    const std::string name = kNames[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1)];
    const std::string before = input.ConsumeRandomLengthString(256);
    const std::string after = input.ConsumeRemainingBytesAsString();
    if (before.find(kMarker) != std::string::npos || after.find(kMarker) != std::string::npos) {
        return 0; // the fuzzer wrote the marker itself: that is text, not a planted secret
    }

    // Arbitrary text alone, and what its redaction gives, go through without failing.
    (void)redactDiagnosticText(redactDiagnosticText(after));

    // The planted secret, kept apart from its neighbours by a blank on each side.
    const std::string text = before + " " + planted(form, name) + " " + after;
    fuzz::require(redactDiagnosticText(text).find(kMarker) == std::string::npos);

    // The same inside JSON: under the name as a key, and as a text value.
    Json object = Json::object();
    object[name] = kMarker;
    object["entry"] = text;
    fuzz::require(diagnosticJson(object).find(kMarker) == std::string::npos);
    fuzz::require(redactDiagnosticValue(object).dump(-1, ' ', false, Json::error_handler_t::replace).find(kMarker) ==
                  std::string::npos);
    CaptureJsonCache cache;
    fuzz::require(cache.dump(object).find(kMarker) == std::string::npos);

    // Keys that redact to the same text stay distinct members: none is lost or written twice.
    Json keyed = Json::object();
    keyed[before] = 1;
    keyed[after] = 2;
    keyed[text] = 3;
    const Json redactedKeys = redactDiagnosticValue(keyed);
    fuzz::require(redactedKeys.size() == keyed.size());
    const std::string written = diagnosticJson(keyed);
    fuzz::require(written == redactedKeys.dump(-1, ' ', false, Json::error_handler_t::replace));
    fuzz::require(CaptureJsonCache().dump(keyed) == written);
    return 0;
}
