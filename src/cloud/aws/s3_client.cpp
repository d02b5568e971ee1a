#include "cloud/aws/s3_client.h"

#include "cloud/aws/sigv4_signer.h"

#include <QXmlStreamReader>

namespace kelvara {
namespace {

/// Error documents are short; a longer answer is not read further.
constexpr std::int64_t kErrorAnswerLimit = 64 * 1024;

} // namespace

S3Location S3Location::fromConfiguration(const CloudConfiguration& config) {
    if (config.storageBucket.empty()) {
        throw StateError("The cloud configuration has no storage bucket.");
    }
    return S3Location{config.storageBucket, config.storageRegion, config.storageEndpoint};
}

std::string encodeS3Key(std::string_view key) {
    std::string result;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = key.find('/', start);
        result += awsUriEncode(key.substr(start, slash == std::string_view::npos ? key.npos : slash - start));
        if (slash == std::string_view::npos) {
            return result;
        }
        result += '/';
        start = slash + 1;
    }
}

AwsServiceError s3ErrorFromAnswer(int httpStatus, const QByteArray& body) {
    std::string code;
    std::string message;
    QXmlStreamReader xml(body);
    while (!xml.atEnd() && xml.readNext() != QXmlStreamReader::Invalid) {
        if (!xml.isStartElement()) {
            continue;
        }
        if (xml.name() == QLatin1String("Code") && code.empty()) {
            code = xml.readElementText().toStdString();
        } else if (xml.name() == QLatin1String("Message") && message.empty()) {
            message = xml.readElementText().toStdString();
        }
    }
    if (code.empty()) {
        code = "S3Error" + std::to_string(httpStatus);
    }
    if (message.empty()) {
        message = "The storage service answered HTTP " + std::to_string(httpStatus) + ".";
    }
    return AwsServiceError(code, message, httpStatus);
}

S3Client::S3Client(std::shared_ptr<HttpClient> http, S3Location location, Clock& clock)
    : m_http(std::move(http)), m_location(std::move(location)), m_clock(clock) {
    if (!m_location.endpoint.isEmpty()) {
        requireSecureUrl(m_location.endpoint.toString().toStdString());
    }
}

std::string S3Client::objectUrl(std::string_view key) const {
    const std::string encodedKey = encodeS3Key(key);
    if (m_location.endpoint.isEmpty()) {
        return "https://" + m_location.bucket + ".s3." + m_location.region + ".amazonaws.com/" + encodedKey;
    }
    std::string base = m_location.endpoint.toString(QUrl::FullyEncoded).toStdString();
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base + "/" + m_location.bucket + "/" + encodedKey;
}

HttpRequest S3Client::signedPut(const std::string& key, QByteArray body, const std::string& payloadHash,
                                const AwsCredentials& credentials, CancelSignal cancel) const {
    HttpRequest request{
        .method = "PUT",
        .url = objectUrl(key),
        .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
        .body = std::move(body),
        .timeout = kPutTimeout,
        .maxResponseBytes = kErrorAnswerLimit,
        .cancel = std::move(cancel),
    };
    (void)signAwsRequest(request, credentials, SigV4Scope{m_location.region, "s3", true}, m_clock.utcNow(),
                         payloadHash);
    return request;
}

QCoro::Task<> S3Client::putObject(std::string key, QByteArray body, std::string payloadHash, AwsCredentials credentials,
                                  CancelSignal cancel) {
    HttpRequest request = signedPut(key, std::move(body), payloadHash, credentials, std::move(cancel));
    // The secret stays no longer than the signature needs it.
    credentials = AwsCredentials();
    auto sendTask = m_http->send(std::move(request));
    const HttpResponse response = co_await std::move(sendTask);
    if (response.status < 200 || response.status > 299) {
        throw s3ErrorFromAnswer(response.status, response.body);
    }
}

} // namespace kelvara
