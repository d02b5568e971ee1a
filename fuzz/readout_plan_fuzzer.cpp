// A Mercedes-Benz readout plan (the shipped plan file, or one a deployment brings) applied to
// arbitrary identification replies and read data: rule selection, then decoding.

#include "brands/mercedes/mercedes_readout_decoder.h"
#include "brands/mercedes/mercedes_readout_plan.h"
#include "core/error.h"
#include "core/json.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <map>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    FuzzedDataProvider input(data, size);
    std::map<std::string, QByteArray> identity;
    for (const char* did : {"F100", "F111", "F150"}) {
        const auto reply = input.ConsumeBytes<char>(input.ConsumeIntegralInRange<std::size_t>(0, 24));
        identity[did] = QByteArray(reply.data(), static_cast<qsizetype>(reply.size()));
    }
    const auto readData = input.ConsumeBytes<char>(input.ConsumeIntegralInRange<std::size_t>(0, 512));
    const bool familyFallback = input.ConsumeBool();
    try {
        const auto plan = MercedesReadoutPlan::fromJson(
            parseJson(input.ConsumeRemainingBytesAsString(), "readout plan"));
        for (const MercedesReadoutGroup& group : plan.groups) {
            for (const MercedesReadRule& rule : MercedesReadoutDecoder::select(group, identity, familyFallback)) {
                (void)MercedesReadoutDecoder::decode(
                    rule, QByteArrayView(readData.data(), static_cast<qsizetype>(readData.size())))
                    .toJson();
            }
        }
    } catch (const Error&) {}
    return 0;
}
