#pragma once

#include "core/json.h"
#include "models/mercedes_company_exception.h"

#include <string>

namespace kelvara {

/// Where a Mercedes-Benz run reports what the company authorization service did: the record of
/// its steps for the capture, the message the user sees, and the failure that ends the run.
/// Called on the event loop while the run that made the readout is alive.
class MercedesCompanyRecorder {
public:
    virtual ~MercedesCompanyRecorder() = default;

    /// Company authorization details, merged over the earlier ones.
    virtual void mergeCompanyAuthorization(const Json& details) = 0;
    virtual void setCompanyError(std::string message) = 0;
    /// A company failure that ends the run: recorded as the run's failure.
    virtual void companyFailed(const MercedesCompanyException& failure) = 0;
};

} // namespace kelvara
