#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "cloud/aws/cognito_identity_pool_client.h"
#include "cloud/aws/service_clock.h"
#include "platform/http/http_client.h"

#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

/// Where the tables are: the region signed for and the service address (the regional endpoint
/// unless a deployment names another, such as a local emulator).
struct DynamoDbLocation {
    std::string region;
    QUrl endpoint;

    /// `endpoint` when given (https, or a loopback address), else the region's endpoint.
    /// FormatError naming `what` for a malformed region or address.
    static DynamoDbLocation of(const std::string& region, const std::optional<std::string>& endpoint,
                               const std::string& what);
};

/// The table service over its JSON 1.0 protocol, each call signed with Signature Version 4 with
/// the credentials given at construction, for the time that `clock` gives, which a clock-skew
/// refusal corrects (the call is then sent once more). An error answer becomes AwsServiceError ("<type>:
/// <message>", the type without its namespace); a 200 answer that is not a JSON object, and any
/// answer whose body does not match its "x-amz-crc32" header, is a FormatError. Calls still running when the client is
/// closed or destroyed fail as aborted.
class DynamoDbClient {
public:
    static constexpr std::chrono::seconds kCallTimeout{30};

    DynamoDbClient(std::shared_ptr<HttpClient> http, DynamoDbLocation location, AwsCredentials credentials,
                   std::shared_ptr<ServiceClock> clock = std::make_shared<ServiceClock>(Clock::system()));
    DynamoDbClient(const DynamoDbClient&) = delete;
    DynamoDbClient& operator=(const DynamoDbClient&) = delete;
    ~DynamoDbClient();

    /// One operation ("Query", "PutItem", "CreateTable", ...) with its request document.
    [[nodiscard]] QCoro::Task<Json> call(std::string operation, Json body);

    /// The items (attribute maps, as the service sends them) of a Query on the table's key.
    [[nodiscard]] QCoro::Task<std::vector<Json>> query(std::string table, std::string keyConditionExpression,
                                                       Json expressionAttributeValues, int limit);
    /// Stores `item` (an attribute map), replacing an item of the same key.
    [[nodiscard]] QCoro::Task<> putItem(std::string table, Json item);

    /// Aborts every call in flight; later calls fail at once.
    void close() { m_http->close(); }

private:
    SignedRequestAt signedRequest(const std::string& operation, const Json& body) const;

    std::shared_ptr<HttpClient> m_http;
    DynamoDbLocation m_location;
    AwsCredentials m_credentials;
    std::shared_ptr<ServiceClock> m_clock;
};

} // namespace kelvara
