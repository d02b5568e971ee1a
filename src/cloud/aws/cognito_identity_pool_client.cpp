/*
 * Wraps the identity pool's GetId and GetCredentialsForIdentity JSON calls. Each request body is
 * built in a plain member function and handed to the RPC client. Every body carries a Logins
 * object that maps the configured user-pool provider name to the ID token. Answers are read member
 * by member: GetId yields the identity id, and GetCredentialsForIdentity yields AwsCredentials
 * whose three secret strings are held for masking. readAwsEpochSeconds turns the service's numeric
 * expiration into a UtcTime.
 */
#include "cloud/aws/cognito_identity_pool_client.h"

#include "core/error.h"

#include <cmath>

namespace kelvara {

// Accepts integer or fractional seconds. A non-finite value, a negative one or one above 1e11 is a
// FormatError, which also keeps seconds × 1e6 far inside the int64 range before rounding. For
// example, 1797365486.25 becomes 1797365486250000 microseconds.
UtcTime readAwsEpochSeconds(const Json& value, const std::string& what) {
    if (!value.is_number()) {
        throw FormatError("Member '" + what + "' must be a number.");
    }
    const double seconds = value.get<double>();
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e11) {
        throw FormatError("Member '" + what + "' is out of range.");
    }
    // llround rounds to the nearest microsecond instead of truncating, so a fraction such as
    // .9999996 is not cut short by the double's representation.
    return UtcTime(std::chrono::microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6))));
}

namespace {

// The secret key arrives under the JSON name SecretKey, while the field is secretAccessKey;
// Expiration goes through readAwsEpochSeconds.
AwsCredentials readCredentials(const Json& credentials) {
    AwsCredentials read{
        .accessKeyId = requireString(credentials, "AccessKeyId"),
        .secretAccessKey = requireString(credentials, "SecretKey"),
        .sessionToken = requireString(credentials, "SessionToken"),
        .expiration = readAwsEpochSeconds(requireMember(credentials, "Expiration"), "Expiration"),
    };
    // The holds are taken from the strings already stored in `read`, after aggregate
    // initialisation, so they cover the values that are returned.
    read.holds = holdSecrets({read.accessKeyId, read.secretAccessKey, read.sessionToken});
    return read;
}

} // namespace

CognitoIdentityPoolClient::CognitoIdentityPoolClient(std::shared_ptr<HttpClient> http, const CloudConfiguration& config)
    : m_rpc(std::move(http), config.identityPoolEndpoint, "AWSCognitoIdentityService"),
      m_identityPoolId(config.identityPoolId), m_providerName(config.userPoolProviderName()) {}

// A single entry, keyed by the provider name taken from the configuration at construction.
Json CognitoIdentityPoolClient::logins(const std::string& idToken) const {
    Json result = Json::object();
    result[m_providerName] = idToken;
    return result;
}

Json CognitoIdentityPoolClient::getIdBody(const std::string& idToken) const {
    return Json{{"IdentityPoolId", m_identityPoolId}, {"Logins", logins(idToken)}};
}

Json CognitoIdentityPoolClient::credentialsBody(const std::string& identityId, const std::string& idToken) const {
    return Json{{"IdentityId", identityId}, {"Logins", logins(idToken)}};
}

// g++ 12 miscompiles braced JSON initialisers inside coroutines, so bodies are built outside them.
QCoro::Task<std::string> CognitoIdentityPoolClient::getId(std::string idToken) {
    auto callTask = m_rpc.call("GetId", getIdBody(idToken));
    const Json answer = co_await std::move(callTask);
    // The answer must carry IdentityId as a string.
    co_return requireString(answer, "IdentityId");
}

QCoro::Task<AwsCredentials> CognitoIdentityPoolClient::getCredentialsForIdentity(std::string identityId,
                                                                                 std::string idToken) {
    auto callTask = m_rpc.call("GetCredentialsForIdentity", credentialsBody(identityId, idToken));
    const Json answer = co_await std::move(callTask);
    // Credentials must be an object member of the answer; its fields are then read by
    // readCredentials.
    const Json& credentials = requireObject(answer, "Credentials");
    co_return readCredentials(credentials);
}

} // namespace kelvara
