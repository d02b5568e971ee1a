#pragma once

#include "core/json.h"

#include <QByteArray>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvara {

/// The uploaded form of a record: one combined, redacted text log.
inline constexpr const char* kCombinedLogFormat = "single_log_v1";

/// The suffixes of a record's files ("<test id>.<suffix>"), in their order. No other name is
/// ever read, staged or deleted.
inline constexpr std::array<std::string_view, 8> kDiagnosticArtifactSuffixes{
    "log", "json", "events.jsonl", "raw.log", "raw.json", "raw.events.jsonl", "raw.report.json", "report.json"};

/// True when `name` is `testId`, "." and one of the artifact suffixes (the id is not checked).
bool isDiagnosticArtifactOf(std::string_view testId, std::string_view name);

/// The three header lines of the combined log of `testId`.
std::string combinedLogHeader(std::string_view testId);

/// One section of the combined log: an empty line, "--- <title> ---", then the body that the
/// suffix's rule makes of `bytes` (events without "trace" lines, JSON redacted and indented with
/// its application context in a block of its own, anything else as it is).
std::string combinedLogSection(std::string_view suffix, const QByteArray& bytes);

/// The object key of a record without ".log":
/// "<company>/logs/<brand>_<model>_<vin>_<UTC yyyyMMddHHmmss>_desktop_doip_<test id>".
/// FormatError when "created_at" is not an ISO-8601 time text.
std::string diagnosticRemoteBase(const Json& manifest);

/// An object key holds four segments (company, brand, model, VIN) beside its fixed parts, a record
/// id of about 50 bytes and, in front, "protected/" with an identity id of at most 55 characters:
/// at 200 bytes each the whole stays under S3's limit of 1,024 bytes.
inline constexpr std::size_t kMaxKeySegmentBytes = 200;

/// One key segment: "Unknown" for none or blank text; otherwise the text with blanks, slashes,
/// backslashes and control characters (DEL among them) made "_", then every ".." made "_", the dot
/// of a lone "." or of a dot and one more character made "_" (the HTTP client would send such a
/// segment resolved or emptied, so the object would land under another key), and cut to
/// kMaxKeySegmentBytes at a character boundary.
std::string diagnosticKeySegment(const Json* value);

} // namespace kelvara
