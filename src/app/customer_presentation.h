#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace kelvara {

/// The customer text for any failure text: a company authorization marker first, then the
/// ordered key words of the lower-cased text; every input yields a text.
std::string customerError(std::string_view failureText);

/// The customer text for a failed registration lookup; falls back to `customerError`.
/// `providerName` is the vehicle-data service's display name, with which that service's HTTP
/// failures begin; an empty name never matches.
std::string customerLookupError(std::string_view failureText, std::string_view providerName);

/// The message for a failed test operation: the failure's type first, then the text rows.
std::string testFailureMessage(const std::exception_ptr& failure, bool readingStarted, bool connectionEstablished);

/// The text rows of `testFailureMessage` alone, for a failure of which only the text survives
/// (the test controller's stored error after a reading).
std::string testFailureMessage(std::string_view failureText, bool readingStarted, bool connectionEstablished);

} // namespace kelvara
