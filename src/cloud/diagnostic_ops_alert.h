#pragma once

#include "core/json.h"

#include <QByteArray>

#include <string_view>

namespace kelvara {

/// The operations alert about one record, from its manifest: "event_type", "test_time",
/// "certificate_id", "company_name", "locale", "brand", "model", "vin" ("Unknown" when none),
/// "reason" (the first of "error_message", "last_error", "outcome" that is not none),
/// "notification_class", the error keys, the application keys and a "context" object.
Json diagnosticOpsAlertPayload(const Json& manifest, std::string_view eventType);

/// The request body of an alert: {"body": <the payload's compact redacted JSON as text>}, itself
/// compact and redacted.
QByteArray diagnosticOpsAlertBody(const Json& payload);

} // namespace kelvara
