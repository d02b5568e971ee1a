/*
 * Sends unsigned JSON 1.1 POST requests to one endpoint and turns each answer into a JSON object
 * or a typed failure. Both public calls go through exchange and differ only in whether the HTTP
 * layer may resend a dropped request. A non-200 answer goes to awsErrorFromAnswer together with
 * its error-type header.
 */
#include "cloud/aws/aws_json_client.h"

#include "cloud/aws/aws_service_error.h"

namespace kelvara {
namespace {

HttpRequest jsonRequest(const std::string& endpoint, const std::string& target, const Json& body,
                        std::chrono::milliseconds timeout, bool sendOnce) {
    // The body is serialised compactly, and sendOnce is passed unchanged to the HTTP layer, which
    // decides whether to resend.
    return HttpRequest{
        .method = "POST",
        .url = endpoint,
        .headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", target}},
        .body = QByteArray::fromStdString(dumpCompact(body)),
        .timeout = timeout,
        .sendOnce = sendOnce,
    };
}

} // namespace

AwsJsonClient::AwsJsonClient(std::shared_ptr<HttpClient> http, QUrl endpoint, std::string targetPrefix)
    : m_http(std::move(http)), m_endpoint(endpoint.toString().toStdString()), m_targetPrefix(std::move(targetPrefix)) {
    // The endpoint is checked once, at construction, so a refused address fails here rather than
    // on the first call.
    requireSecureUrl(m_endpoint);
}

QCoro::Task<Json> AwsJsonClient::call(std::string operation, Json body) {
    auto exchangeTask = exchange(std::move(operation), std::move(body), false);
    co_return co_await std::move(exchangeTask);
}

QCoro::Task<Json> AwsJsonClient::callOnce(std::string operation, Json body) {
    auto exchangeTask = exchange(std::move(operation), std::move(body), true);
    co_return co_await std::move(exchangeTask);
}

QCoro::Task<Json> AwsJsonClient::exchange(std::string operation, Json body, bool sendOnce) {
    // The target joins prefix and operation with a dot: a prefix P and the operation GetId give
    // "P.GetId".
    HttpRequest request = jsonRequest(m_endpoint, m_targetPrefix + "." + operation, body, kCallTimeout, sendOnce);
    // The request body holds passwords and tokens: it is dropped as soon as it is handed over.
    body = Json();
    auto sendTask = m_http->send(std::move(request));
    const HttpResponse response = co_await std::move(sendTask);
    // Every status other than 200 is treated as a service error, including other 2xx codes.
    if (response.status != 200) {
        throw awsErrorFromAnswer(response.status, response.body.toStdString(),
                                 response.header("x-amzn-errortype").value_or(""));
    }
    // A body that cannot be parsed fails inside parseJson, labelled with the operation's name.
    Json answer = parseJson(response.body.toStdString(), operation + " answer");
    if (!answer.is_object()) {
        throw FormatError("The " + operation + " answer is not a JSON object.");
    }
    co_return answer;
}

} // namespace kelvara
