#include "journal/redacted_excerpt.h"

#include "journal/diagnostic_redaction.h"

namespace kelvara {

std::string redactedExcerpt(std::string_view outside, std::size_t limit) {
    std::string redacted = redactDiagnosticText(outside);
    if (redacted.size() <= limit) {
        return redacted;
    }
    redacted.resize(utf8Prefix(redacted, limit).size());
    return redacted + "\u2026";
}

} // namespace kelvara
