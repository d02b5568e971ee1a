#include "cloud/aws/cloud_configuration.h"

#include "core/error.h"
#include "platform/http/http_client.h"

#include <regex>

namespace kelvara {
namespace {

const Json& path(const Json& document, std::initializer_list<const char*> keys, const std::string& what) {
    const Json* node = &document;
    for (const char* key : keys) {
        if (!node->is_object() || !node->contains(key) || !(*node)[key].is_object()) {
            throw FormatError("The cloud configuration has no " + what + ".");
        }
        node = &(*node)[key];
    }
    return *node;
}

QUrl endpointOf(const Json& section, const std::string& defaultUrl, const std::string& what) {
    const auto configured = optionalString(section, "Endpoint");
    QUrl url(QString::fromStdString(configured.value_or(defaultUrl)), QUrl::StrictMode);
    requireSecureEndpoint(url, what);
    if (url.path().isEmpty()) {
        url.setPath("/");
    }
    return url;
}

void requirePattern(const std::string& value, const char* pattern, const std::string& what) {
    if (!std::regex_match(value, std::regex(pattern))) {
        throw FormatError("The cloud configuration's " + what + " '" + value + "' is malformed.");
    }
}

constexpr const char* kRegionPattern = "[a-z]{2}(-[a-z]+)+-[0-9]";

} // namespace

void requireSecureEndpoint(const QUrl& endpoint, const std::string& what) {
    if (!endpoint.isValid() || endpoint.host().isEmpty()) {
        throw FormatError("The " + what + " is not a valid address.");
    }
    try {
        requireSecureUrl(endpoint.toString().toStdString());
    } catch (const HttpClientError&) {
        throw FormatError("The " + what + " must use https.");
    }
}

CloudConfiguration CloudConfiguration::fromJson(const Json& document) {
    CloudConfiguration config;
    const Json& plugin = path(document, {"auth", "plugins", "awsCognitoAuthPlugin"}, "identity client settings");
    const Json& userPool = path(plugin, {"CognitoUserPool", "Default"}, "user pool");
    config.userPoolId = requireString(userPool, "PoolId");
    config.appClientId = requireString(userPool, "AppClientId");
    config.userPoolRegion = requireString(userPool, "Region");
    requirePattern(config.userPoolRegion, kRegionPattern, "user pool region");
    requirePattern(config.userPoolId, "[a-z]{2}(-[a-z]+)+-[0-9]_[A-Za-z0-9]+", "user pool id");
    requirePattern(config.appClientId, "[A-Za-z0-9]{1,128}", "app client id");
    config.userPoolEndpoint = endpointOf(userPool, "https://cognito-idp." + config.userPoolRegion + ".amazonaws.com/",
                                         "user pool endpoint");

    if (const auto* provider = optionalObject(plugin, "CredentialsProvider")) {
        const Json& identity = path(*provider, {"CognitoIdentity", "Default"}, "identity pool");
        config.identityPoolId = requireString(identity, "PoolId");
        config.identityPoolRegion = requireString(identity, "Region");
        requirePattern(config.identityPoolRegion, kRegionPattern, "identity pool region");
        requirePattern(config.identityPoolId, "[a-z]{2}(-[a-z]+)+-[0-9]:[0-9a-f-]{36}", "identity pool id");
        config.identityPoolEndpoint = endpointOf(
            identity, "https://cognito-identity." + config.identityPoolRegion + ".amazonaws.com/",
            "identity pool endpoint");
    }
    if (const auto* auth = optionalObject(plugin, "Auth")) {
        if (const auto* defaults = optionalObject(*auth, "Default")) {
            config.authenticationFlowType =
                optionalString(*defaults, "authenticationFlowType").value_or("USER_SRP_AUTH");
        }
    }
    if (config.authenticationFlowType != "USER_SRP_AUTH") {
        throw FormatError("The cloud configuration's authentication flow '" + config.authenticationFlowType +
                          "' is not supported.");
    }
    if (document.contains("storage")) {
        const Json& storage = path(document, {"storage", "plugins", "awsS3StoragePlugin"}, "storage settings");
        config.storageBucket = requireString(storage, "bucket");
        config.storageRegion = requireString(storage, "region");
        config.storageDefaultAccessLevel = optionalString(storage, "defaultAccessLevel").value_or("guest");
        requirePattern(config.storageRegion, kRegionPattern, "storage region");
        requirePattern(config.storageBucket, "[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]", "storage bucket");
        if (storage.contains("Endpoint")) {
            config.storageEndpoint = endpointOf(storage, "", "storage endpoint");
        }
    }
    return config;
}

std::string CloudConfiguration::userPoolProviderName() const {
    return "cognito-idp." + userPoolRegion + ".amazonaws.com/" + userPoolId;
}

} // namespace kelvara
