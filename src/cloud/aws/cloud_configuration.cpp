/*
 * Reads the deployment's cloud configuration JSON into a CloudConfiguration and checks each
 * identifier with hand-written character scans. fromJson walks to the user pool section
 * (required), the identity pool (optional, under CredentialsProvider) and storage (optional, at
 * the top level). It fills each field, checks its form and turns endpoints into https URLs with at
 * least a root path. Any missing section, missing string or malformed value ends the read with a
 * FormatError naming the setting, so no partial configuration is ever returned.
 */
#include "cloud/aws/cloud_configuration.h"

#include "core/error.h"
#include "platform/http/http_client.h"

#include <algorithm>
#include <vector>

namespace kelvara {
namespace {

// Each key must lead to an object. A key that holds a string or an array counts as missing, and
// the message names `what`, not the key.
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
    // A configured "Endpoint" replaces the regional default. StrictMode makes QUrl mark malformed
    // text invalid, which requireSecureEndpoint then reports.
    QUrl url(QString::fromStdString(configured.value_or(defaultUrl)), QUrl::StrictMode);
    requireSecureEndpoint(url, what);
    if (url.path().isEmpty()) {
        url.setPath("/");
    }
    return url;
}

// The settings come from a deployment file that the user may edit, so they are scanned by hand:
// std::regex recurses once per character of a repetition, and a long text overflows the stack.

bool isLowerLetter(char c) {
    return c >= 'a' && c <= 'z';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isAsciiAlphanumeric(char c) {
    return isLowerLetter(c) || isDigit(c) || (c >= 'A' && c <= 'Z');
}

// Empty text is refused, so an empty part of an id never passes.
bool consistsOf(std::string_view text, bool (*allowed)(char)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), allowed);
}

/// "<region><separator><rest>" with a region name before the first separator and a rest that
/// `restAllowed` takes.
bool isRegionalId(std::string_view id, char separator, bool (*restAllowed)(std::string_view)) {
    // The id is split at its first separator: "eu-north-1_Abc123" with '_' gives the region
    // "eu-north-1" and the rest "Abc123".
    const std::size_t at = id.find(separator);
    return at != std::string_view::npos && isAwsRegionName(id.substr(0, at)) && restAllowed(id.substr(at + 1));
}

bool isUserPoolName(std::string_view name) {
    return consistsOf(name, isAsciiAlphanumeric);
}

bool isIdentityPoolUuid(std::string_view uuid) {
    // Only the length (36) and the character set are checked; upper-case hex digits are refused.
    return uuid.size() == 36 &&
           consistsOf(uuid, [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || c == '-'; });
}

bool isBucketName(std::string_view bucket) {
    const auto edge = [](char c) { return isLowerLetter(c) || isDigit(c); };
    // From 3 to 63 characters of lower-case letters, digits, dots and hyphens, starting and ending
    // with a letter or digit: "my.bucket-1" passes, "-bucket" fails.
    return bucket.size() >= 3 && bucket.size() <= 63 && edge(bucket.front()) && edge(bucket.back()) &&
           consistsOf(bucket, [](char c) { return isLowerLetter(c) || isDigit(c) || c == '.' || c == '-'; });
}

void requireWellFormed(const std::string& value, bool wellFormed, const std::string& what) {
    if (!wellFormed) {
        // The refused value is quoted in the message so the user can find it in the file.
        throw FormatError("The cloud configuration's " + what + " '" + value + "' is malformed.");
    }
}

} // namespace

bool isAwsRegionName(std::string_view region) {
    // The name is split on every hyphen and empty words are kept: "eu--1" gives "eu", "" and "1",
    // and the empty middle word fails consistsOf.
    std::vector<std::string_view> words;
    for (std::size_t start = 0;;) {
        const std::size_t hyphen = region.find('-', start);
        words.push_back(region.substr(start, hyphen == std::string_view::npos ? region.npos : hyphen - start));
        if (hyphen == std::string_view::npos) {
            break;
        }
        start = hyphen + 1;
    }
    // "us-gov-west-1" gives the words us, gov, west and 1: two letters first, one digit last and
    // letters between, so it passes. "eu-north-12" fails on its two-digit last word, and "eu-1"
    // fails for having fewer than three words.
    return words.size() >= 3 && words.front().size() == 2 && consistsOf(words.front(), isLowerLetter) &&
           words.back().size() == 1 && isDigit(words.back().front()) &&
           std::all_of(words.begin() + 1, words.end() - 1,
                       [](std::string_view word) { return consistsOf(word, isLowerLetter); });
}

void requireSecureEndpoint(const QUrl& endpoint, const std::string& what) {
    // Validity and host are checked first, so an address without a host gets "not a valid address"
    // rather than the https message.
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
    // The region is checked before it is used in the default host name below, so only a
    // well-formed region reaches a URL.
    requireWellFormed(config.userPoolRegion, isAwsRegionName(config.userPoolRegion), "user pool region");
    requireWellFormed(config.userPoolId, isRegionalId(config.userPoolId, '_', isUserPoolName), "user pool id");
    // The app client id is at most 128 ASCII letters and digits.
    requireWellFormed(config.appClientId,
                      config.appClientId.size() <= 128 && consistsOf(config.appClientId, isAsciiAlphanumeric),
                      "app client id");
    config.userPoolEndpoint = endpointOf(userPool, "https://cognito-idp." + config.userPoolRegion + ".amazonaws.com/",
                                         "user pool endpoint");

    // Without CredentialsProvider, identityPoolId stays empty, and CognitoAuthClient::identityPool
    // then refuses to run.
    if (const auto* provider = optionalObject(plugin, "CredentialsProvider")) {
        const Json& identity = path(*provider, {"CognitoIdentity", "Default"}, "identity pool");
        config.identityPoolId = requireString(identity, "PoolId");
        config.identityPoolRegion = requireString(identity, "Region");
        requireWellFormed(config.identityPoolRegion, isAwsRegionName(config.identityPoolRegion),
                          "identity pool region");
        requireWellFormed(config.identityPoolId, isRegionalId(config.identityPoolId, ':', isIdentityPoolUuid),
                          "identity pool id");
        config.identityPoolEndpoint = endpointOf(
            identity, "https://cognito-identity." + config.identityPoolRegion + ".amazonaws.com/",
            "identity pool endpoint");
    }
    // The flow type defaults to USER_SRP_AUTH at every level that is missing. Any other value,
    // including a different spelling of the same name, is refused just below.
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
    // Storage is optional, but once a "storage" key exists its whole path and both of its strings
    // are required.
    if (document.contains("storage")) {
        const Json& storage = path(document, {"storage", "plugins", "awsS3StoragePlugin"}, "storage settings");
        config.storageBucket = requireString(storage, "bucket");
        config.storageRegion = requireString(storage, "region");
        // The access level is read as it stands and is not checked.
        config.storageDefaultAccessLevel = optionalString(storage, "defaultAccessLevel").value_or("guest");
        requireWellFormed(config.storageRegion, isAwsRegionName(config.storageRegion), "storage region");
        requireWellFormed(config.storageBucket, isBucketName(config.storageBucket), "storage bucket");
        // storageEndpoint stays empty unless "Endpoint" is present, so the empty default text is
        // used only for a present member.
        if (storage.contains("Endpoint")) {
            config.storageEndpoint = endpointOf(storage, "", "storage endpoint");
        }
    }
    return config;
}

std::string CloudConfiguration::userPoolProviderName() const {
    // Region "eu-north-1" and pool id "eu-north-1_Abc" give
    // "cognito-idp.eu-north-1.amazonaws.com/eu-north-1_Abc".
    return "cognito-idp." + userPoolRegion + ".amazonaws.com/" + userPoolId;
}

} // namespace kelvara
