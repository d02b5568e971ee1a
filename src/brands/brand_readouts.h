#pragma once

#include "brands/brand_readout.h"
#include "brands/mercedes/mercedes_readout.h"

#include <memory>

namespace kelvara {

/// What brands need from outside the vehicle link; the program fills it, tests replace parts.
struct BrandServices {
    CompanyCredentialsFactory companyAuthorization{};
    ReadoutPlanLoader readoutPlanLoader{};
};

/// The run steps of the profile's brand for one run on `host`; a Mercedes-Benz run reports the
/// company service's steps to `company`.
std::unique_ptr<BrandReadout> makeBrandReadout(const DiagnosticProfile& profile, ReadoutHost& host,
                                               MercedesCompanyRecorder& company, const BrandServices& services);

} // namespace kelvara
