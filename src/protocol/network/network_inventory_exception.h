#pragma once

#include "core/error.h"

#include <string>

namespace kelvara {

/// The adapter list could not be had. "<system> network inventory unavailable: <message>"; the
/// customer messages give every inventory failure the inventory's own text, by its kind.
class NetworkInventoryException : public Error {
public:
    explicit NetworkInventoryException(const std::string& message);
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

} // namespace kelvara
