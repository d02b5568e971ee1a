#pragma once

#include "core/utc_time.h"
#include "cloud/aws/cognito_identity_pool_client.h"
#include "cloud/aws/service_clock.h"
#include "platform/http/http_client.h"

#include <string>
#include <string_view>

namespace kelvara {

/// Where a signature is valid: the service's region and signing name ("s3", "dynamodb").
struct SigV4Scope {
    std::string region;
    std::string service;
    /// Sends the payload hash as "x-amz-content-sha256" and signs it (S3 requires it).
    bool contentSha256Header{false};
};

/// The intermediate texts of one signature, kept for tests and diagnostics of refused requests.
struct SigV4Signature {
    std::string canonicalRequest;
    std::string stringToSign;
    std::string signature;     ///< 64 lower-case hex digits
    std::string authorization; ///< the Authorization header's value
};

/// AWS Signature Version 4 for every AWS request of the program. Signs `request` in place: adds
/// "Host" (exactly the host and port of its URL, so the signed host is the one sent),
/// "X-Amz-Date", "X-Amz-Security-Token" when the credentials carry a session token, the payload
/// hash header when the scope asks for it, and "Authorization". Every header of the request is
/// signed. `payloadHash` is the lower-case hex SHA-256 of the body (see `sigV4PayloadHash`).
/// S3 paths are signed exactly as the HTTP client sends them (`requestPathAsSent`); other services'
/// paths, as the URL text writes them, have their dot and empty segments resolved and are encoded
/// once more, as AWS requires.
SigV4Signature signAwsRequest(HttpRequest& request, const AwsCredentials& credentials, const SigV4Scope& scope,
                              UtcTime now, std::string_view payloadHash);

/// Signs a copy of `request` for each signing time it is called with (a request refused for its
/// clock is signed again); holds the credentials for as long as it lives.
SignedRequestAt signedAt(HttpRequest request, AwsCredentials credentials, SigV4Scope scope, std::string payloadHash);

/// The SHA-256 of the request body in hex (of nothing when the request has no body).
std::string sigV4PayloadHash(const HttpRequest& request);

/// RFC 3986 percent-encoding with upper-case hex: letters, digits and "-._~" stay; "/" stays
/// only when `keepSlash`.
std::string awsUriEncode(std::string_view text, bool keepSlash = false);

} // namespace kelvara
