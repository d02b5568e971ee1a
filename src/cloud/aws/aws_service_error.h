#pragma once

#include "core/error.h"
#include "core/text.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvara {

/// A service's texts are kept up to this many bytes, once redacted.
inline constexpr std::size_t kServiceTextLimit = kQuotedTextLimit;

/// A failure answered by an identity or cloud service: the service's error type (its "__type"
/// without a "namespace#" prefix, for example "NotAuthorizedException"), its message and the HTTP
/// status. A service may echo what it was sent (a token, a password), so the error keeps no byte of
/// its texts in clear: each is redacted whole and only then cut to kServiceTextLimit bytes between
/// characters (with "…" after a cut), for every service alike. The text form is "<type>: <message>", so callers can
/// recognise the type by its words.
class AwsServiceError : public Error {
public:
    AwsServiceError(std::string_view type, std::string_view serviceMessage, int httpStatus);

    const std::string& type() const { return m_type; }
    const std::string& serviceMessage() const { return m_serviceMessage; }
    /// The text form, "<type>: <message>".
    std::string message() const { return what(); }
    int httpStatus() const { return m_httpStatus; }

private:
    struct Shown {
        std::string type;
        std::string message;
    };
    AwsServiceError(Shown texts, int httpStatus);

    std::string m_type;
    std::string m_serviceMessage;
    int m_httpStatus;
};

/// The typed failure of a JSON 1.1 error answer. The type comes from the "__type" member (or the
/// X-Amzn-ErrorType header, given as `headerType`), the message from "message" or "Message"; an
/// answer without either gets a generic type naming the status.
AwsServiceError awsErrorFromAnswer(int httpStatus, std::string_view body, std::string_view headerType = {});

} // namespace kelvara
