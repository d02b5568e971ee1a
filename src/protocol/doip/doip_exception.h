#pragma once

#include "core/error.h"

#include <string>

namespace kelvara {

/// A failure of the DoIP layer. "DoipException: <message>"; the test controller raises and
/// derives from it too.
class DoipException : public Error {
public:
    explicit DoipException(const std::string& message, ErrorReason reason = ErrorReason::none)
        : Error(ErrorKind::doip, "DoipException: " + message, reason), m_message(message) {}
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

} // namespace kelvara
