#pragma once

#include "core/error.h"

#include <exception>
#include <string>
#include <string_view>

namespace kelvara {

/// The customer text of a caught failure: a company authorization marker in its text first, then
/// its reason, then its kind; a failure that names no kind of its own (a service's answer, a
/// library's exception) is told by the words of its text. Every input yields a text.
std::string customerError(const ErrorRecord& failure);

/// The customer text of a failure text from outside the program: a company authorization marker
/// first, then the ordered key words of the lower-cased text; every input yields a text.
std::string customerError(std::string_view failureText);

/// The customer text for a failed registration lookup; falls back to `customerError`.
std::string customerLookupError(const ErrorRecord& failure, std::string_view providerName);

/// `customerLookupError` of a failure text from outside the program. `providerName` is the
/// vehicle-data service's display name, with which that service's HTTP failures begin; an empty
/// name never matches.
std::string customerLookupError(std::string_view failureText, std::string_view providerName);

/// The message for a failed test operation: the failure's type first, then its kind and reason.
std::string testFailureMessage(const std::exception_ptr& failure, bool readingStarted, bool connectionEstablished);

/// The kind and reason rows of `testFailureMessage` alone, for a failure kept as a record (the test
/// controller's stored error after a reading).
std::string testFailureMessage(const ErrorRecord& failure, bool readingStarted, bool connectionEstablished);

/// The text rows of `testFailureMessage`, for a failure text from outside the program.
std::string testFailureMessage(std::string_view failureText, bool readingStarted, bool connectionEstablished);

} // namespace kelvara
