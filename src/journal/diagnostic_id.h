#pragma once

#include <string>
#include <string_view>

namespace kelvara {

/// "KLV-<kind>-<UTC milliseconds since 1970>-<24 lower-case hex digits>": the name of a process
/// session, a test record or a support record. The digits are 12 secure random bytes, so two ids
/// made in the same millisecond still differ.
std::string newDiagnosticId(std::string_view kind);

/// True for the id of a test or support record ("KLV-TEST-<digits>-<24 hex>", "KLV-SUPPORT-…");
/// only such ids may become file names.
bool isDiagnosticRecordId(std::string_view id);

} // namespace kelvara
