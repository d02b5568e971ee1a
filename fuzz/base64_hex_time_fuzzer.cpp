// The strict Base64 decoders of the host and the worker, hexadecimal text and ISO-8601 times.
// Besides not failing badly, both Base64 decoders accept exactly the canonical texts, so they
// agree, and every time that is read is written back as it reads.

#include "core/hex.h"
#include "core/utc_time.h"
#include "fuzz_support.h"
#include "platform/strict_base64.h"
#include "vehicle_tls/base64.h"
#include "vehicle_tls/worker_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    const std::string_view text = fuzz::text(data, size);

    const auto host = decodeStrictBase64(text);
    std::optional<vehicle_tls::Bytes> worker;
    try {
        worker = vehicle_tls::decodeBase64Strict(text);
    } catch (const vehicle_tls::WorkerError&) {}
    fuzz::require(host.has_value() == worker.has_value());
    if (host) {
        fuzz::require(encodeBase64(*host) == text);
        fuzz::require(vehicle_tls::encodeBase64(worker->data(), worker->size()) == text);
    }

    (void)parseHexBytes(text);

    if (const auto time = parseIso8601(text)) {
        fuzz::require(parseIso8601(formatIso8601(*time)) == time);
    }
    return 0;
}
