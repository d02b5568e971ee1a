#pragma once

#include "core/error.h"

#include <string>

namespace kelvara {

/// The one failure of the company authorization. Its text form "MercedesCompanyException(<code>)"
/// is a marker the user interface finds inside any error text, so a code is ASCII letters and
/// digits only and texts that wrap this failure keep the marker.
class MercedesCompanyException : public Error {
public:
    explicit MercedesCompanyException(std::string code);

    const std::string& code() const { return m_code; }

    /// The customer text of this failure.
    std::string message() const { return messageFor(m_code); }
    /// The customer text of a code; exact, case-sensitive comparison.
    static std::string messageFor(const std::string& code);

private:
    std::string m_code;
};

} // namespace kelvara
