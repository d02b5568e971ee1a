/*
 * Computes Signature Version 4 for HTTP requests. signAwsRequest first drops any earlier signing
 * headers and adds Host, X-Amz-Date and, as needed, the session token and payload hash. It then
 * builds the canonical request from the method, path, query, every header and the payload hash. It
 * hashes that into the string to sign and signs it with a key derived from the secret, date,
 * region and service. signedAt keeps an unsigned request and returns a function that signs a copy
 * for any given time, which is what the clock-skew resend needs.
 */
#include "cloud/aws/sigv4_signer.h"

#include "core/error.h"
#include "core/hex.h"
#include "core/text.h"
#include "platform/crypto.h"

#include <QUrl>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace kelvara {
namespace {

constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";
/// Headers that signing adds itself; stale copies from an earlier signature are dropped.
constexpr std::string_view kSigningHeaders[] = {"host", "authorization", "x-amz-date", "x-amz-security-token",
                                                "x-amz-content-sha256"};

// The view does not copy, so it is valid only while `text` lives; each use here consumes it at
// once.
QByteArrayView bytesOf(std::string_view text) {
    return {text.data(), static_cast<qsizetype>(text.size())};
}

/// "20150830T123600Z".
std::string amzDate(UtcTime now) {
    return formatCompactUtc(now, "T") + "Z";
}

/// The Host header exactly as the request's URL gives it: the port only when it is not the
/// scheme's default.
std::string hostOf(const QUrl& url) {
    // IPv6 literals contain colons and are bracketed. An https URL on port 4566 gives "name:4566",
    // while an explicit :443 on https is dropped.
    std::string host = url.host(QUrl::FullyEncoded).toStdString();
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    const int port = url.port(-1);
    const int defaultPort = url.scheme().toLower() == "https" ? 443 : 80;
    if (port != -1 && port != defaultPort) {
        host += ":" + std::to_string(port);
    }
    return host;
}

std::string canonicalQuery(const QUrl& url) {
    std::vector<std::pair<std::string, std::string>> pairs;
    const std::string query = url.query(QUrl::FullyEncoded).toStdString();
    std::size_t start = 0;
    while (start < query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string item = query.substr(start, end - start);
        start = end + 1;
        if (item.empty()) {
            continue;
        }
        const std::size_t equals = item.find('=');
        const auto decoded = [](const std::string& part) {
            return QByteArray::fromPercentEncoding(QByteArray::fromStdString(part)).toStdString();
        };
        const std::string name = decoded(item.substr(0, equals));
        const std::string value = equals == std::string::npos ? "" : decoded(item.substr(equals + 1));
        // Names and values are decoded and then encoded again, so "a=b%2fc&z&a=" gives the pairs
        // (a, b%2Fc), (z, empty) and (a, empty).
        pairs.emplace_back(awsUriEncode(name), awsUriEncode(value));
    }
    // Pairs sort by name and then value, so that example signs as "a=&a=b%2Fc&z=".
    std::sort(pairs.begin(), pairs.end());
    std::string result;
    for (const auto& [name, value] : pairs) {
        result += (result.empty() ? "" : "&") + name + "=" + value;
    }
    return result;
}

/// Header value with surrounding blanks removed and inner runs of blanks folded to one.
std::string canonicalValue(std::string_view value) {
    std::string result;
    bool blank = false;
    for (const char c : trimmed(value)) {
        if (c == ' ' || c == '\t') {
            blank = true;
            continue;
        }
        if (blank) {
            result += ' ';
            blank = false;
        }
        result += c;
    }
    return result;
}

/// The path exactly as the request's URL text writes it (before Qt re-encodes anything), "/" when empty.
std::string pathAsWritten(std::string_view url) {
    const std::size_t authority = url.find("://");
    const std::size_t start = url.find_first_of("/?#", authority == std::string_view::npos ? 0 : authority + 3);
    // A URL with no path, or whose first separator after the authority is "?" or "#", signs "/".
    if (start == std::string_view::npos || url[start] != '/') {
        return "/";
    }
    return std::string(url.substr(start, url.find_first_of("?#", start) - start));
}

/// Dot segments resolved and empty segments dropped, as every service but S3 reads a path; the
/// leading slash and a trailing one (when any segment is left) are kept.
std::string normalizedPath(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "..") {
            if (!segments.empty()) {
                segments.pop_back();
            }
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string result = "/";
    for (const auto segment : segments) {
        result.append(segment).append("/");
    }
    // For example, "/a/./b/../c//" gives "/a/c/", and "/.." gives "/". The trailing slash is
    // removed only when the written path had none.
    if (!segments.empty() && !path.ends_with('/')) {
        result.pop_back();
    }
    return result;
}

bool isSigningHeader(const std::string& name) {
    // The match ignores case, so a stale "Authorization" or "Host" header from an earlier
    // signature is caught.
    const auto lower = toLowerAscii(name);
    return std::find(std::begin(kSigningHeaders), std::end(kSigningHeaders), lower) != std::end(kSigningHeaders);
}

} // namespace

std::string awsUriEncode(std::string_view text, bool keepSlash) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Letters, digits and -._~ pass through unchanged. Every other byte, including each byte
        // of UTF-8 text, becomes %XX in uppercase hex, so "é" becomes "%C3%A9".
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved || (keepSlash && byte == '/')) {
            result += c;
        } else {
            result += '%';
            result += kDigits[byte >> 4];
            result += kDigits[byte & 0x0F];
        }
    }
    return result;
}

SignedRequestAt signedAt(HttpRequest request, AwsCredentials credentials, SigV4Scope scope, std::string payloadHash) {
    // Everything is captured by value, so the function outlives the caller's request. Each call
    // signs a fresh copy and leaves the captured request unsigned.
    return [request = std::move(request), credentials = std::move(credentials), scope = std::move(scope),
            payloadHash = std::move(payloadHash)](UtcTime signingTime) {
        HttpRequest signedRequest = request;
        (void)signAwsRequest(signedRequest, credentials, scope, signingTime, payloadHash);
        return signedRequest;
    };
}

std::string sigV4PayloadHash(const HttpRequest& request) {
    return sha256Hex(request.body ? QByteArrayView(*request.body) : QByteArrayView());
}

SigV4Signature signAwsRequest(HttpRequest& request, const AwsCredentials& credentials, const SigV4Scope& scope,
                              UtcTime now, std::string_view payloadHash) {
    // Tolerant: a raw blank in a path is signed encoded, as the HTTP stack sends it.
    const QUrl url(QString::fromStdString(request.url), QUrl::TolerantMode);
    if (!url.isValid() || url.host().isEmpty()) {
        throw HttpClientError("Refusing to sign a request to an invalid address.");
    }
    const std::string date = amzDate(now);
    // Earlier signing headers are dropped first, so a re-signed copy never carries two dates or
    // two Authorization headers.
    std::erase_if(request.headers, [](const auto& header) { return isSigningHeader(header.first); });
    // Host goes first and is signed like any other header, so it must match what the HTTP stack
    // sends.
    request.headers.insert(request.headers.begin(), {"Host", hostOf(url)});
    request.headers.emplace_back("X-Amz-Date", date);
    if (!credentials.sessionToken.empty()) {
        request.headers.emplace_back("X-Amz-Security-Token", credentials.sessionToken);
    }
    if (scope.contentSha256Header) {
        request.headers.emplace_back("X-Amz-Content-Sha256", std::string(payloadHash));
    }

    // Names sorted; a name given twice keeps both values in order, joined by a comma.
    std::map<std::string, std::string> canonicalHeaders;
    // Every header on the request is signed, including Content-Type. The map's lowercased keys
    // give the sorted order the canonical form needs.
    for (const auto& [name, value] : request.headers) {
        auto& joined = canonicalHeaders[toLowerAscii(name)];
        joined += (joined.empty() ? "" : ",") + canonicalValue(value);
    }
    std::string headerBlock;
    std::string signedHeaders;
    for (const auto& [name, value] : canonicalHeaders) {
        headerBlock += name + ":" + value + "\n";
        signedHeaders += (signedHeaders.empty() ? "" : ";") + name;
    }

    std::string canonicalUri;
    // S3 signs the path exactly as the client sends it. Other services sign the normalized written
    // path encoded once more, so "/a%20b" is signed as "/a%2520b".
    if (scope.service == "s3") {
        canonicalUri = requestPathAsSent(url);
    } else {
        canonicalUri = awsUriEncode(normalizedPath(pathAsWritten(request.url)), true);
    }

    SigV4Signature result;
    result.canonicalRequest = request.method + "\n" + canonicalUri + "\n" + canonicalQuery(url) + "\n" + headerBlock +
                              "\n" + signedHeaders + "\n" + std::string(payloadHash);
    // With the date "20150830T123600Z", this reads "20150830/<region>/<service>/aws4_request".
    const std::string credentialScope = date.substr(0, 8) + "/" + scope.region + "/" + scope.service + "/aws4_request";
    result.stringToSign = std::string(kAlgorithm) + "\n" + date + "\n" + credentialScope + "\n" +
                          sha256Hex(bytesOf(result.canonicalRequest));

    const std::string secret = "AWS4" + credentials.secretAccessKey;
    // The key is derived in four HMAC steps: the secret prefixed with "AWS4" keys the day, that
    // result keys the region, then the service, then the fixed "aws4_request".
    QByteArray key = hmacSha256(bytesOf(secret), bytesOf(date.substr(0, 8)));
    key = hmacSha256(key, bytesOf(scope.region));
    key = hmacSha256(key, bytesOf(scope.service));
    key = hmacSha256(key, bytesOf("aws4_request"));
    result.signature = hexBytes(hmacSha256(key, bytesOf(result.stringToSign)));
    result.authorization = std::string(kAlgorithm) + " Credential=" + credentials.accessKeyId + "/" + credentialScope +
                           ", SignedHeaders=" + signedHeaders + ", Signature=" + result.signature;
    // This is appended after the canonical headers were built, so Authorization is sent but is not
    // itself signed.
    request.headers.emplace_back("Authorization", result.authorization);
    return result;
}

} // namespace kelvara
