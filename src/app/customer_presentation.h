#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace kelvara {

/// The message shown to the customer for a failure of the application's own work.
std::string customerError(std::string_view failureText);

/// The message shown to the customer for a failed vehicle look-up.
std::string customerLookupError(std::string_view failureText);

/// The message for a failed test operation: the failure's type first, then the text rows.
std::string testFailureMessage(const std::exception_ptr& failure, bool readingStarted, bool connectionEstablished);

} // namespace kelvara
