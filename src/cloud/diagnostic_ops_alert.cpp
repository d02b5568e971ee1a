#include "cloud/diagnostic_ops_alert.h"

#include "cloud/diagnostic_manifest_values.h"
#include "journal/diagnostic_redaction.h"

#include <string>

namespace kelvara {
namespace {

Json valueOrUnknown(const Json& manifest, std::string_view key) {
    Json value = detail::memberOrNull(manifest, key);
    return value.is_null() ? Json("Unknown") : value;
}

Json firstReason(const Json& manifest) {
    for (const char* key : {"error_message", "last_error", "outcome"}) {
        Json value = detail::memberOrNull(manifest, key);
        if (!value.is_null()) {
            return value;
        }
    }
    return nullptr;
}

} // namespace

Json diagnosticOpsAlertPayload(const Json& manifest, std::string_view eventType) {
    using detail::memberOrNull;
    Json context = Json::object();
    for (const char* key : {"test_id", "session_id", "profile_id", "profile_hash", "outcome"}) {
        context[key] = memberOrNull(manifest, key);
    }
    Json payload = Json::object();
    payload["event_type"] = std::string(eventType);
    payload["test_time"] = memberOrNull(manifest, "created_at");
    payload["certificate_id"] = memberOrNull(manifest, "certificate_id");
    payload["company_name"] = memberOrNull(manifest, "company_name");
    payload["locale"] = memberOrNull(manifest, "locale");
    payload["brand"] = valueOrUnknown(manifest, "brand");
    payload["model"] = valueOrUnknown(manifest, "model");
    payload["vin"] = valueOrUnknown(manifest, "vin");
    payload["reason"] = firstReason(manifest);
    payload["notification_class"] = "alert";
    payload["error_type"] = memberOrNull(manifest, "error_type");
    payload["error_message"] = memberOrNull(manifest, "error_message");
    payload["stack_trace"] = memberOrNull(manifest, "stack_trace");
    payload["app_version"] = memberOrNull(manifest, "app_version");
    payload["build_number"] = memberOrNull(manifest, "build_number");
    payload["platform"] = memberOrNull(manifest, "platform");
    payload["client_type"] = "desktop";
    payload["diagnostic_transport"] = "DoIP";
    payload["context"] = std::move(context);
    return payload;
}

QByteArray diagnosticOpsAlertBody(const Json& payload) {
    const Json wrapped{{"body", diagnosticJson(payload)}};
    return QByteArray::fromStdString(diagnosticJson(wrapped));
}

} // namespace kelvara
