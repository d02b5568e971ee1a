#pragma once

#include "core/text.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvara {

/// What an error or a line may show of a text from outside the program (a service's message or
/// error type): the text redacted whole, then cut to at most `limit` bytes between characters,
/// with "…" after a cut. Redacted after the cut, a secret across it would no longer be whole for
/// the redaction to recognise, and its start would stay readable.
std::string redactedExcerpt(std::string_view outside, std::size_t limit = kQuotedTextLimit);

} // namespace kelvara
