#pragma once

#include "core/held_secrets.h"
#include "core/utc_time.h"
#include "cloud/aws/aws_json_client.h"
#include "cloud/aws/cloud_configuration.h"

#include <string>
#include <vector>

namespace kelvara {

/// Temporary cloud credentials of the identity pool. Secrets.
struct AwsCredentials {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;
    UtcTime expiration{};
    std::vector<HeldSecret> holds{}; ///< the three, masked in every log while a copy lives
};

/// The identity pool's public operations (AWSCognitoIdentityService, JSON 1.1), always with the
/// user pool's ID token as the login.
class CognitoIdentityPoolClient {
public:
    CognitoIdentityPoolClient(std::shared_ptr<HttpClient> http, const CloudConfiguration& config);

    [[nodiscard]] QCoro::Task<std::string> getId(std::string idToken);
    [[nodiscard]] QCoro::Task<AwsCredentials> getCredentialsForIdentity(std::string identityId, std::string idToken);

    void close() { m_rpc.close(); }

private:
    Json logins(const std::string& idToken) const;
    Json getIdBody(const std::string& idToken) const;
    Json credentialsBody(const std::string& identityId, const std::string& idToken) const;

    AwsJsonClient m_rpc;
    std::string m_identityPoolId;
    std::string m_providerName;
};

/// "Expiration" as the service sends it: epoch seconds as a JSON number, integer or double
/// (1.797365486E9), possibly with a fraction.
UtcTime readAwsEpochSeconds(const Json& value, const std::string& what);

} // namespace kelvara
