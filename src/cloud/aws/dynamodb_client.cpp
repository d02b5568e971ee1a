#include "cloud/aws/dynamodb_client.h"

#include "core/error.h"
#include "cloud/aws/aws_service_error.h"
#include "cloud/aws/cloud_configuration.h"
#include "cloud/aws/sigv4_signer.h"
#include "platform/crc32.h"

#include <algorithm>
#include <string_view>

namespace kelvara {
namespace {

constexpr const char* kTargetPrefix = "DynamoDB_20120810.";

bool isDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// The service sends the CRC-32 of every answer's body; an answer that does not match it was
/// damaged on the way and is not read (its error or items could be anything).
void requireIntactBody(const HttpResponse& response, const std::string& operation) {
    const auto header = response.header("x-amz-crc32");
    if (!header) {
        return;
    }
    if (header->size() > 10 || !isDigits(*header) || std::stoull(*header) > 0xFFFFFFFFull) {
        throw FormatError("The DynamoDB " + operation + " answer has a malformed CRC-32 header.");
    }
    if (std::stoull(*header) != crc32Of(response.body)) {
        throw FormatError("The DynamoDB " + operation + " answer is damaged: its CRC-32 does not match.");
    }
}

std::string errorTypeOf(const HttpResponse& answer) {
    return awsErrorFromAnswer(answer.status, answer.body.toStdString(), answer.header("x-amzn-errortype").value_or(""))
        .type();
}

/// Runs on its own shared pointers to the HTTP client and the clock, so a call that outlives its
/// client object (abandoned after a time limit) ends safely when its aborted reply comes back.
[[nodiscard]] QCoro::Task<Json> exchange(std::shared_ptr<HttpClient> http, std::shared_ptr<ServiceClock> clock,
                                         SignedRequestAt sign, std::string operation) {
    auto sendTask = sendCorrectingClockSkew(std::move(http), std::move(clock), std::move(sign), errorTypeOf);
    const HttpResponse response = co_await std::move(sendTask);
    requireIntactBody(response, operation);
    if (response.status != 200) {
        throw awsErrorFromAnswer(response.status, response.body.toStdString(),
                                 response.header("x-amzn-errortype").value_or(""));
    }
    Json answer = parseJson(response.body.toStdString(), "DynamoDB " + operation + " answer");
    if (!answer.is_object()) {
        throw FormatError("The DynamoDB " + operation + " answer is not a JSON object.");
    }
    co_return answer;
}

Json queryBody(std::string table, std::string keyConditionExpression, Json values, int limit) {
    Json body = Json::object();
    body["TableName"] = std::move(table);
    body["KeyConditionExpression"] = std::move(keyConditionExpression);
    body["ExpressionAttributeValues"] = std::move(values);
    body["Limit"] = limit;
    return body;
}

Json putItemBody(std::string table, Json item) {
    Json body = Json::object();
    body["TableName"] = std::move(table);
    body["Item"] = std::move(item);
    return body;
}

} // namespace

DynamoDbLocation DynamoDbLocation::of(const std::string& region, const std::optional<std::string>& endpoint,
                                      const std::string& what) {
    if (!isAwsRegionName(region)) {
        throw FormatError("The " + what + " region '" + region + "' is malformed.");
    }
    QUrl url(QString::fromStdString(endpoint.value_or("https://dynamodb." + region + ".amazonaws.com/")),
             QUrl::StrictMode);
    requireSecureEndpoint(url, what + " endpoint");
    if (url.path().isEmpty()) {
        url.setPath("/");
    }
    return DynamoDbLocation{region, url};
}

DynamoDbClient::DynamoDbClient(std::shared_ptr<HttpClient> http, DynamoDbLocation location, AwsCredentials credentials,
                               std::shared_ptr<ServiceClock> clock)
    : m_http(std::move(http)), m_location(std::move(location)), m_credentials(std::move(credentials)),
      m_clock(std::move(clock)) {
    requireSecureUrl(m_location.endpoint.toString().toStdString());
}

DynamoDbClient::~DynamoDbClient() {
    close();
}

SignedRequestAt DynamoDbClient::signedRequest(const std::string& operation, const Json& body) const {
    HttpRequest request{
        .method = "POST",
        .url = m_location.endpoint.toString(QUrl::FullyEncoded).toStdString(),
        // Uncompressed, so that the answer's CRC-32 is over the bytes read.
        .headers = {{"Content-Type", "application/x-amz-json-1.0"},
                    {"X-Amz-Target", kTargetPrefix + operation},
                    {"Accept-Encoding", "identity"}},
        .body = QByteArray::fromStdString(dumpCompact(body)),
        .timeout = kCallTimeout,
    };
    std::string payloadHash = sigV4PayloadHash(request);
    return signedAt(std::move(request), m_credentials, SigV4Scope{m_location.region, "dynamodb"},
                    std::move(payloadHash));
}

QCoro::Task<Json> DynamoDbClient::call(std::string operation, Json body) {
    return exchange(m_http, m_clock, signedRequest(operation, body), operation);
}

QCoro::Task<std::vector<Json>> DynamoDbClient::query(std::string table, std::string keyConditionExpression,
                                                     Json expressionAttributeValues, int limit) {
    Json body = queryBody(std::move(table), std::move(keyConditionExpression), std::move(expressionAttributeValues),
                          limit);
    auto exchangeTask = exchange(m_http, m_clock, signedRequest("Query", body), "Query");
    const Json answer = co_await std::move(exchangeTask);
    std::vector<Json> items;
    if (const Json* found = optionalArray(answer, "Items")) {
        items.assign(found->begin(), found->end());
    }
    co_return items;
}

QCoro::Task<> DynamoDbClient::putItem(std::string table, Json item) {
    Json body = putItemBody(std::move(table), std::move(item));
    auto exchangeTask = exchange(m_http, m_clock, signedRequest("PutItem", body), "PutItem");
    co_await std::move(exchangeTask);
}

} // namespace kelvara
