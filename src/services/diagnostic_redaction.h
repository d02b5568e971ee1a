#pragma once

#include "core/json.h"

#include <string>
#include <string_view>

namespace kelvara {

/// A redacted copy of a JSON value: values under secret-like keys become "[REDACTED]", texts go
/// through `redactDiagnosticText`, and numbers that are not finite become null. Key order stays.
Json redactDiagnosticValue(const Json& value);

/// The compact JSON text of `redactDiagnosticValue(value)`: every JSON file and every data part
/// of a log line is written through it. Bytes that are not UTF-8 are replaced, never fatal.
std::string diagnosticJson(const Json& value);

/// `text` with secrets masked: a whole-text JSON document is re-encoded through
/// `redactDiagnosticValue`; other text has private-key blocks, bearer tokens, JSON web tokens,
/// URL token parameters and key-value secrets masked. Runs in time linear in the text's size.
std::string redactDiagnosticText(std::string_view text);

/// `text` with every e-mail address replaced by `replacement`.
std::string replaceEmailAddresses(std::string_view text, std::string_view replacement);

} // namespace kelvara
