#include "brands/brand_readouts.h"

#include "brands/decoders/decoder_readout.h"

namespace kelvara {

std::unique_ptr<BrandReadout> makeBrandReadout(const DiagnosticProfile& profile, ReadoutHost& host,
                                               MercedesCompanyRecorder& company, const BrandServices& services) {
    if (profile.brand() == MercedesReadout::kBrand) {
        return std::make_unique<MercedesReadout>(profile, host, company, services.companyAuthorization,
                                                 services.readoutPlanLoader);
    }
    return std::make_unique<DecoderReadout>(profile);
}

} // namespace kelvara
