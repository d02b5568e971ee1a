#pragma once

// Shared by the three parts of redaction (text scanners, JSON writer, the writer's cache); not
// for use outside them.

#include "core/json.h"

#include <string>
#include <string_view>

namespace kelvara::detail {

inline constexpr std::string_view kRedacted = "[REDACTED]";

/// Written in place of a value nesting deeper than `kJsonMaxDepth`, which is never walked.
inline constexpr std::string_view kTooDeep = "[REDACTED DEEP VALUE]";

/// Whether a name (a JSON key, or the name before ":" or "=" in text) holds a secret. Spelling
/// does not matter: only letters and digits count, lower-cased ("X-Auth-Key" is "xauthkey").
bool isSecretName(std::string_view name);

/// The letters and digits of a name, lower-cased: the form in which names are compared.
std::string normalizedName(std::string_view name);

/// Writes the redacted form of `text` into `output` (reusing its capacity) and returns true, or
/// returns false when nothing is masked; `output` then holds nothing of use.
bool redactTextInto(std::string_view text, std::string& output);

/// Writes the compact text of the redacted form of a value straight into a string, without
/// building the redacted copy first: the same bytes as dumping `redactDiagnosticValue(value)`
/// with invalid UTF-8 replaced, since structure is written as the library's compact form writes
/// it and every leaf goes through the library's own serializer.
class RedactingWriter {
public:
    explicit RedactingWriter(std::string& output);

    /// `value`, standing `depth` containers deep in the value being written.
    void write(const Json& value, std::size_t depth = 0);
    /// A member's key, redacted as text, and the colon.
    void writeKey(std::string_view key);

private:
    void writeText(std::string_view text);
    void writeString(std::string_view text);

    std::string& m_output;
    nlohmann::detail::serializer<Json> m_serializer;
    std::string m_scratch;
};

} // namespace kelvara::detail
