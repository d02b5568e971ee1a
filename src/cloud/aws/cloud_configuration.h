#pragma once

#include "core/json.h"

#include <QUrl>

#include <string>
#include <string_view>

namespace kelvara {

/// The cloud identity and storage settings, read from the deployment's configuration document in
/// the identity and storage clients' own layout ("auth" → "plugins" → "awsCognitoAuthPlugin",
/// "storage" → "plugins" → "awsS3StoragePlugin"). Each service address defaults to the regional
/// endpoint and may be overridden by an "Endpoint" member beside the pool id.
struct CloudConfiguration {
    std::string userPoolId; ///< "<region>_<name>"
    std::string appClientId;
    std::string userPoolRegion;
    QUrl userPoolEndpoint;
    std::string identityPoolId; ///< "<region>:<uuid>"; empty when the document has no identity pool
    std::string identityPoolRegion;
    QUrl identityPoolEndpoint;
    std::string authenticationFlowType{"USER_SRP_AUTH"};
    std::string storageBucket;
    std::string storageRegion;
    std::string storageDefaultAccessLevel{"guest"};
    /// Empty for the regional AWS endpoint (virtual-hosted buckets); set by "Endpoint" beside the
    /// bucket for a local emulator, which is then addressed path-style.
    QUrl storageEndpoint;

    /// Reads and checks the document; a missing or malformed setting is a FormatError naming it.
    /// Endpoints must be https, except loopback addresses.
    static CloudConfiguration fromJson(const Json& document);
    /// "cognito-idp.<region>.amazonaws.com/<userPoolId>", the key of the identity pool's logins.
    std::string userPoolProviderName() const;
};

/// Refuses a service address that is neither https nor a loopback address (tests and local
/// benches); `what` names the setting.
void requireSecureEndpoint(const QUrl& endpoint, const std::string& what);

/// Whether `region` names a region such as "eu-north-1" or "us-gov-west-1": two letters, one or
/// more words of lower-case letters and one digit, joined by hyphens.
bool isAwsRegionName(std::string_view region);

} // namespace kelvara
