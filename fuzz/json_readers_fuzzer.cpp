// JSON text as preferences, cloud answers and files bring it, through the typed readers. Text
// that reads is written back and reads as the same value.

#include "core/error.h"
#include "core/json.h"
#include "fuzz_support.h"

namespace {

void readMembers(const kelvara::Json& object) {
    using namespace kelvara;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        const auto attempt = [](auto read) {
            try {
                read();
            } catch (const FormatError&) {}
        };
        attempt([&] { (void)requireString(object, key); });
        attempt([&] { (void)requireInteger(object, key); });
        attempt([&] { (void)requireNumber(object, key); });
        attempt([&] { (void)requireBool(object, key); });
        attempt([&] { (void)requireObject(object, key); });
        attempt([&] { (void)requireArray(object, key); });
        attempt([&] { (void)optionalString(object, key); });
        attempt([&] { (void)optionalInteger(object, key); });
        attempt([&] { (void)optionalNumber(object, key); });
        (void)jsonText(it.value());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    Json value;
    try {
        value = parseJson(fuzz::text(data, size), "fuzz input");
    } catch (const FormatError&) {
        return 0;
    }
    if (value.is_object()) {
        readMembers(value);
    }
    std::string written;
    try {
        written = dumpCompact(value);
    } catch (const FormatError&) {
        return 0; // text that is not UTF-8 inside a string
    }
    fuzz::require(parseJson(written) == value && dumpCompact(parseJson(dumpPretty(value))) == written);
    return 0;
}
