#pragma once

#include "core/error.h"

#include <string>

namespace kelvara {

/// A failure of the DoIP layer. "DoipException: <message>"; the test controller raises and
/// derives from it too.
class DoipException : public Error {
public:
    explicit DoipException(const std::string& message) : Error("DoipException: " + message), m_message(message) {}
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

} // namespace kelvara
