// Every brand's decoder on arbitrary reply bytes for each DID its shipped profile reads, and the
// Mercedes-Benz end-of-test merge over such replies.

#include "brands/decoders/renault_decoder.h"
#include "brands/decoders/volvo_decoder.h"
#include "brands/mercedes/mercedes_decoder.h"
#include "brands/mercedes/mercedes_scan_decoder.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/json.h"
#include "kelvara_build_paths.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

namespace {

kelvara::Json shippedProfile(const char* name) {
    return kelvara::parseJson(
        kelvara::readFile(std::string(KELVARA_SOURCE_DIR) + "/assets/profiles/" + name + ".json"));
}

// The order of "requests" is kept, so an index drawn by the fuzzer maps to one DID.
std::vector<std::string> didsOf(const kelvara::Json& profile) {
    std::vector<std::string> dids;
    for (const auto& request : profile["requests"]) {
        dids.push_back(request["did"].get<std::string>());
    }
    return dids;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    // Static, so each shipped profile is read and parsed once per process instead of once per
    // input.
    static const Json volvo = shippedProfile("volvo_cma");
    static const Json renault = shippedProfile("renault");
    static const Json mercedes[] = {shippedProfile("mercedes_bms40"), shippedProfile("mercedes_bms50")};

    FuzzedDataProvider input(data, size);
    // Brand 0 is Volvo and 1 is Renault; 2 is Mercedes-Benz, and one more input byte then picks
    // the bms40 or bms50 profile.
    const int brand = input.ConsumeIntegralInRange<int>(0, 2);
    const Json& profile = brand == 0 ? volvo : brand == 1 ? renault : mercedes[input.ConsumeBool() ? 1 : 0];
    const auto dids = didsOf(profile);
    MercedesScanDecoder scan(profile);
    try {
        // Each pass takes one DID and a reply of 0 to 600 bytes, which is shorter when fewer input
        // bytes remain, until the input is used up.
        while (input.remaining_bytes() > 0) {
            const std::string& did = dids[input.ConsumeIntegralInRange<std::size_t>(0, dids.size() - 1)];
            const auto reply = input.ConsumeBytes<char>(input.ConsumeIntegralInRange<std::size_t>(0, 600));
            const QByteArrayView bytes(reply.data(), static_cast<qsizetype>(reply.size()));
            if (brand == 0) {
                (void)VolvoDecoder::decodeDid(profile, did, bytes);
            } else if (brand == 1) {
                (void)RenaultDecoder::decodeDid(did, bytes);
            } else {
                // Every inspected reply is stored, including repeats of a DID, so that the merge
                // sees them all.
                scan.store(did, MercedesDecoder::inspectDid(profile, did, bytes));
            }
        }
        // The merge runs once, after all of this input's replies have been stored.
        if (brand == 2) {
            (void)scan.finalizeForReport({}).toJson();
        }
    } catch (const Error&) {
        // A refusal of the reply is a result too; undefined behaviour is what the sanitizers catch.
    }
    return 0;
}
