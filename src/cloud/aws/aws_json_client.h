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
    /// A call that must not run twice (it mails a code, spends one, or answers a challenge whose
    /// session is good for one answer): never sent again when its connection drops.
    [[nodiscard]] QCoro::Task<Json> callOnce(std::string operation, Json body);

    /// Aborts every call in flight.
    void close() { m_http->close(); }

private:
    [[nodiscard]] QCoro::Task<Json> exchange(std::string operation, Json body, bool sendOnce);

    std::shared_ptr<HttpClient> m_http;
    std::string m_endpoint;
    std::string m_targetPrefix;
};

} // namespace kelvara
