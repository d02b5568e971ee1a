#pragma once

#include "core/json.h"

#include <string>

namespace kelvara {

/// The signed-in account that owns logs and journals.
struct DiagnosticOwner {
    std::string ownerEmail;
    std::string companyName;
    std::string locale; ///< the account's market name

    /// "owner_email", "company_name", "locale".
    Json toJson() const { return Json{{"owner_email", ownerEmail}, {"company_name", companyName}, {"locale", locale}}; }
};

} // namespace kelvara
