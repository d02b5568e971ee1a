#pragma once

#include "core/json.h"
#include "platform/http/http_client.h"

#include <QUrl>

#include <chrono>
#include <memory>
#include <string>

namespace kelvara {

/// Calls of an AWS JSON 1.1 service: POST to the service root with "Content-Type:
/// application/x-amz-json-1.1" and "X-Amz-Target: <prefix>.<operation>". Unsigned: the identity
/// services' public operations need no signature. An error answer becomes AwsServiceError; a 200
/// answer that is not a JSON object is a FormatError.
class AwsJsonClient {
public:
    static constexpr std::chrono::seconds kCallTimeout{30};

    AwsJsonClient(std::shared_ptr<HttpClient> http, QUrl endpoint, std::string targetPrefix);

    [[nodiscard]] QCoro::Task<Json> call(std::string operation, Json body);

    /// Aborts every call in flight.
    void close() { m_http->close(); }

private:
    std::shared_ptr<HttpClient> m_http;
    std::string m_endpoint;
    std::string m_targetPrefix;
};

} // namespace kelvara
