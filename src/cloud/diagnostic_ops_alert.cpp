#include "cloud/diagnostic_ops_alert.h"

#include "cloud/diagnostic_manifest_values.h"
#include "core/json.h"
#include "journal/diagnostic_redaction.h"

#include <initializer_list>
#include <string>

namespace kelvara {
namespace {

Json valueOrUnknown(const Json& manifest, std::string_view key) {
    Json value = memberOrNull(manifest, key);
    return value.is_null() ? Json("Unknown") : value;
}

Json firstReason(const Json& manifest) {
    for (const char* key : {"error_message", "last_error", "outcome"}) {
        Json value = memberOrNull(manifest, key);
        if (!value.is_null()) {
            return value;
        }
    }
    return nullptr;
}

} // namespace

Json diagnosticOpsAlertPayload(const Json& manifest, std::string_view eventType) {
    Json payload = Json::object();
    const auto copy = [&](std::initializer_list<const char*> keys) {
        for (const char* key : keys) {
            payload[key] = memberOrNull(manifest, key);
        }
    };
    payload["event_type"] = std::string(eventType);
    payload["test_time"] = memberOrNull(manifest, "created_at");
    copy({"certificate_id", "company_name", "locale"});
    for (const char* key : {"brand", "model", "vin"}) {
        payload[key] = valueOrUnknown(manifest, key);
    }
    payload["reason"] = firstReason(manifest);
    payload["notification_class"] = "alert";
    copy({"error_type", "error_message", "stack_trace", "app_version", "build_number", "platform"});
    payload["client_type"] = "desktop";
    payload["diagnostic_transport"] = "DoIP";
    Json context = Json::object();
    for (const char* key : {"test_id", "session_id", "profile_id", "profile_hash", "outcome"}) {
        context[key] = memberOrNull(manifest, key);
    }
    payload["context"] = std::move(context);
    return payload;
}

QByteArray diagnosticOpsAlertBody(const Json& payload) {
    const Json wrapped{{"body", diagnosticJson(payload)}};
    return QByteArray::fromStdString(diagnosticJson(wrapped));
}

} // namespace kelvara
