/*
 * Builds and sends object-storage uploads. objectUrl turns the bucket location and a key into an
 * address, with each key segment encoded by encodeS3Key. signedPut wraps the PUT into a
 * SignedRequestAt, and putObject hands that to sendCorrectingClockSkew, which may sign and send it
 * twice. Error answers are read as S3 XML documents in two places: s3ErrorType gives the
 * clock-skew check the refusal's Code, and putObject throws the resulting AwsServiceError for any
 * final status outside 200 to 299.
 */
#include "cloud/aws/s3_client.h"

#include "cloud/aws/sigv4_signer.h"

#include <QXmlStreamReader>

namespace kelvara {
namespace {

/// Error documents are short; a longer answer is not read further.
constexpr std::int64_t kErrorAnswerLimit = 64 * 1024;

std::string s3ErrorType(const HttpResponse& answer) {
    return s3ErrorFromAnswer(answer.status, answer.body).type();
}

} // namespace

S3Location S3Location::fromConfiguration(const CloudConfiguration& config) {
    if (config.storageBucket.empty()) {
        throw StateError("The cloud configuration has no storage bucket.");
    }
    // Region and endpoint are copied as configured; only an empty bucket is refused.
    return S3Location{config.storageBucket, config.storageRegion, config.storageEndpoint};
}

std::string encodeS3Key(std::string_view key) {
    std::string result;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = key.find('/', start);
        // A substr length of npos takes the rest of the key. Each segment is encoded apart from
        // its slashes, so "a b/c:d" becomes "a%20b/c%3Ad". Empty segments stay empty, so "/x"
        // stays "/x".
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
    // Reading stops at the end or at the first XML error. A body that is not XML, such as an empty
    // one, leaves Code and Message empty. Only the first Code and first Message count.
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
        // A fallback such as "S3Error403" still gives the clock-skew check a type, though never
        // one it lists.
        code = "S3Error" + std::to_string(httpStatus);
    }
    if (message.empty()) {
        message = "The storage service answered HTTP " + std::to_string(httpStatus) + ".";
    }
    return AwsServiceError(code, message, httpStatus);
}

S3Client::S3Client(std::shared_ptr<HttpClient> http, S3Location location, std::shared_ptr<ServiceClock> clock)
    : m_http(std::move(http)), m_location(std::move(location)), m_clock(std::move(clock)) {
    // An empty endpoint is not checked, because objectUrl then builds an https address on the
    // regional AWS host.
    if (!m_location.endpoint.isEmpty()) {
        requireSecureUrl(m_location.endpoint.toString().toStdString());
    }
}

std::string S3Client::objectUrl(std::string_view key) const {
    const std::string encodedKey = encodeS3Key(key);
    std::string url;
    if (!m_location.endpoint.isEmpty()) {
        std::string base = m_location.endpoint.toString(QUrl::FullyEncoded).toStdString();
        // An endpoint ending in "/" is joined as ".../bucket/key", without a doubled slash.
        while (!base.empty() && base.back() == '/') {
            base.pop_back();
        }
        url = base + "/" + m_location.bucket + "/" + encodedKey;
    } else if (m_location.bucket.find('.') != std::string::npos) {
        // A dotted bucket as a host name would not match the service's wildcard certificate.
        url = "https://s3." + m_location.region + ".amazonaws.com/" + m_location.bucket + "/" + encodedKey;
    } else {
        url = "https://" + m_location.bucket + ".s3." + m_location.region + ".amazonaws.com/" + encodedKey;
    }
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    // The path the HTTP client will send is compared with the strictly parsed, fully encoded path.
    // A key such as "a/../b" differs once the dot segment is resolved, so it is refused.
    if (requestPathAsSent(parsed) != parsed.path(QUrl::FullyEncoded).toStdString()) {
        throw ArgumentError("The object key has a segment that would be sent altered, so the object would be "
                            "stored under another key.");
    }
    return url;
}

SignedRequestAt S3Client::signedPut(std::string_view key, QByteArray body, std::string payloadHash,
                                    AwsCredentials credentials, CancelSignal cancel) const {
    HttpRequest request{
        .method = "PUT",
        .url = objectUrl(key),
        .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
        .body = std::move(body),
        .timeout = kPutTimeout,
        .maxResponseBytes = kErrorAnswerLimit,
        .cancel = std::move(cancel),
    };
    // The returned function signs a fresh copy for each time it is given. A clock-skew resend
    // therefore carries a new date and signature over the same body and hash.
    return signedAt(std::move(request), std::move(credentials), SigV4Scope{m_location.region, "s3", true},
                    std::move(payloadHash));
}

QCoro::Task<> S3Client::putObject(std::string key, QByteArray body, std::string payloadHash, AwsCredentials credentials,
                                  CancelSignal cancel) {
    SignedRequestAt sign = signedPut(key, std::move(body), std::move(payloadHash), std::move(credentials),
                                     std::move(cancel));
    auto sendTask = sendCorrectingClockSkew(m_http, m_clock, std::move(sign), s3ErrorType);
    const HttpResponse response = co_await std::move(sendTask);
    // This is the status of the last attempt. Its body was read up to kErrorAnswerLimit bytes.
    if (response.status < 200 || response.status > 299) {
        throw s3ErrorFromAnswer(response.status, response.body);
    }
}

} // namespace kelvara
