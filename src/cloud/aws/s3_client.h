#pragma once

#include "core/cancel_signal.h"
#include "core/clock.h"
#include "cloud/aws/aws_service_error.h"
#include "cloud/aws/cloud_configuration.h"
#include "cloud/aws/cognito_identity_pool_client.h"
#include "cloud/aws/service_clock.h"
#include "platform/http/http_client.h"

#include <QByteArray>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace kelvara {

/// Where the storage bucket is reached.
struct S3Location {
    std::string bucket;
    std::string region;
    /// Empty: the regional AWS endpoint with the bucket in the host name, or, for a bucket with a
    /// dot, as the first path segment. Set (an emulator): the bucket is the first path segment below it.
    QUrl endpoint{};

    static S3Location fromConfiguration(const CloudConfiguration& config);
};

/// The object storage calls of the program, signed with Signature Version 4 for the time that
/// `clock` gives, which a clock-skew refusal corrects (the call is then sent once more).
class S3Client {
public:
    static constexpr std::chrono::seconds kPutTimeout{20};

    S3Client(std::shared_ptr<HttpClient> http, S3Location location,
             std::shared_ptr<ServiceClock> clock = std::make_shared<ServiceClock>(Clock::system()));

    /// PutObject of `body` under `key` (unencoded; each "/"-separated segment is encoded on its
    /// own). `payloadHash` is the body's SHA-256 in hex, computed by the caller off the GUI
    /// thread. Fails with AwsServiceError for an error answer; `cancel` aborts the transfer.
    [[nodiscard]] QCoro::Task<> putObject(std::string key, QByteArray body, std::string payloadHash,
                                          AwsCredentials credentials, CancelSignal cancel = {});

    /// The object's address: path-style below an overridden endpoint and for a dotted bucket,
    /// else virtual-hosted on AWS. ArgumentError for a key that the HTTP client would not send as
    /// written (a dot segment, or a dot and one more character between slashes).
    std::string objectUrl(std::string_view key) const;

    void close() { m_http->close(); }

private:
    /// The PUT of `body` under `key`, signed at the time the clock-skew correction asks for.
    SignedRequestAt signedPut(std::string_view key, QByteArray body, std::string payloadHash,
                              AwsCredentials credentials, CancelSignal cancel) const;

    std::shared_ptr<HttpClient> m_http;
    S3Location m_location;
    std::shared_ptr<ServiceClock> m_clock;
};

/// An object key with every segment between slashes percent-encoded (":" becomes "%3A").
std::string encodeS3Key(std::string_view key);

/// The failure of an S3 error answer: the XML document's Code and Message, or the status alone.
AwsServiceError s3ErrorFromAnswer(int httpStatus, const QByteArray& body);

} // namespace kelvara
