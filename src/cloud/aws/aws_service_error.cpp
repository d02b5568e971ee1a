/*
 * Builds the typed failure for a JSON 1.1 error answer. The type comes from the body's "__type" if
 * it has one, else from the header, and is cut down to its bare name. The message comes from
 * "message" or "Message". The public constructor redacts and cuts both texts; the private one
 * stores them and builds the "<type>: <message>" text.
 */
#include "cloud/aws/aws_service_error.h"

#include "core/json.h"
#include "journal/redacted_excerpt.h"

namespace kelvara {
namespace {

// "aws.protocoltests#NotAuthorizedException" and "NotAuthorizedException:http://..." both name
// "NotAuthorizedException".
std::string bareType(std::string_view type) {
    // rfind takes the last '#', so "a#b#NotAuthorizedException" still gives
    // "NotAuthorizedException".
    if (const auto hash = type.rfind('#'); hash != std::string_view::npos) {
        type.remove_prefix(hash + 1);
    }
    if (const auto colon = type.find(':'); colon != std::string_view::npos) {
        type = type.substr(0, colon);
    }
    return std::string(type);
}

} // namespace

// Redacting in one place before delegating means the stored fields and the Error text are both
// built from redacted texts only.
AwsServiceError::AwsServiceError(std::string_view type, std::string_view serviceMessage, int httpStatus)
    : AwsServiceError(
          Shown{redactedExcerpt(type, kServiceTextLimit), redactedExcerpt(serviceMessage, kServiceTextLimit)},
          httpStatus) {}

// The base Error is built before the members, so it reads `texts` before its strings are moved
// into m_type and m_serviceMessage.
AwsServiceError::AwsServiceError(Shown texts, int httpStatus)
    : Error(ErrorKind::serviceAnswer, texts.type + ": " + texts.message), m_type(std::move(texts.type)),
      m_serviceMessage(std::move(texts.message)), m_httpStatus(httpStatus) {}

AwsServiceError awsErrorFromAnswer(int httpStatus, std::string_view body, std::string_view headerType) {
    std::string type = bareType(headerType);
    std::string message;
    try {
        const Json answer = parseJson(body, "service error answer");
        if (answer.is_object()) {
            // A string "__type" in the body overrides the header's type; otherwise the header's
            // type is kept.
            if (const auto value = answer.find("__type"); value != answer.end() && value->is_string()) {
                type = bareType(value->get<std::string>());
            }
            // "message" is tried before "Message", and the first string found wins.
            for (const char* key : {"message", "Message"}) {
                if (const auto value = answer.find(key); value != answer.end() && value->is_string()) {
                    message = value->get<std::string>();
                    break;
                }
            }
        }
    } catch (const FormatError&) {
        // A gateway page or an empty body: the status alone must tell the story.
    }
    // With status 502, an empty body and no header, the type becomes "ServiceUnavailable" and the
    // message "The service answered HTTP 502."; with status 404 the type becomes
    // "UnknownServiceError".
    if (type.empty()) {
        type = httpStatus >= 500 ? "ServiceUnavailable" : "UnknownServiceError";
    }
    if (message.empty()) {
        message = "The service answered HTTP " + std::to_string(httpStatus) + ".";
    }
    return AwsServiceError(type, message, httpStatus);
}

} // namespace kelvara
