#pragma once

#include "core/json.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// A redacted copy of a JSON value: values under secrets' names become "[REDACTED]", texts and
/// keys go through `redactDiagnosticText`, and numbers that are not finite become null. Key
/// order stays. A value nesting deeper than `kJsonMaxDepth` is replaced, never walked.
Json redactDiagnosticValue(const Json& value);

/// The compact JSON text of `redactDiagnosticValue(value)`: every JSON file and every data part
/// of a log line is written through it. Bytes that are not UTF-8 are replaced, never fatal.
std::string diagnosticJson(const Json& value);

/// The JSON string of a text that is already `redactDiagnosticText` output, exactly as
/// `diagnosticJson` writes it, without redacting it again.
std::string quotedRedactedText(std::string_view redacted);

/// `text` with secrets masked, every other byte kept: a whole-text JSON document is masked in its
/// strings and in the values under secrets' names, as `redactDiagnosticValue` masks them; other
/// text has held secrets, private-key blocks, bearer tokens, JSON web tokens, URL token parameters
/// and the values after secrets' names masked, in one walk over the text whose time is linear in
/// the text's size.
std::string redactDiagnosticText(std::string_view text);

/// `redactDiagnosticText` into `output`, whose capacity is reused: the form for writing many
/// large texts one after another.
void redactDiagnosticText(std::string_view text, std::string& output);

/// `redactDiagnosticText` in place: a large text that has nothing to mask is not copied.
void redactDiagnosticTextInPlace(std::string& text);

/// Text already made of `redactDiagnosticText` output (the logger's lines), so whoever writes
/// it does not redact it again: its pieces one after another, in memory that `owners` keep.
struct RedactedText {
    std::vector<std::string_view> pieces;
    std::vector<std::shared_ptr<const void>> owners;
};

/// `text` with every e-mail address replaced by `replacement`.
std::string replaceEmailAddresses(std::string_view text, std::string_view replacement);

} // namespace kelvara
