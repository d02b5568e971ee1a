/*
 * Exercises Signature Version 4 request signing and the S3 client built on it. signAwsRequest
 * takes the request by reference and writes Host, X-Amz-Date and Authorization headers into it,
 * plus X-Amz-Security-Token or X-Amz-Content-Sha256 when the case calls for them. It returns the
 * Authorization value along with the canonical request and string to sign it built on the way.
 * Each caller computes the payload hash first, with sigV4PayloadHash or a fixed hash, and passes
 * it in. Later tests cover how each service forms the canonical path, S3 object URL building and
 * key refusal, S3 error answers, and reading the storage settings from configuration JSON.
 */
#include "cloud/aws/s3_client.h"
#include "cloud/aws/sigv4_signer.h"
#include "core/json.h"
#include "kit/thrown_text.h"
#include "kelvara_build_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace kelvara;
using namespace kelvara::test;
using testing::HasSubstr;

namespace {

// The published Signature Version 4 test suite: its credentials, time and scope.
const AwsCredentials kSuiteCredentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}};
// Both the X-Amz-Date header and the date in the credential scope come from this instant, so
// changing it changes every expected signature below.
const UtcTime kSuiteTime = std::chrono::sys_days{std::chrono::year{2015} / 8 / 30} + std::chrono::hours(12) +
                           std::chrono::minutes(36);
// The third field is false for the suite; the test that expects an X-Amz-Content-Sha256 header
// passes true.
const SigV4Scope kSuiteScope{"us-east-1", "service", false};
// Used as the payload hash for requests without a body; it becomes the last line of the canonical
// request.
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The credential part is fixed to the suite's key, scope date, region and service, so only the
// signed-header list and signature differ between cases.
std::string suiteAuthorization(const std::string& signedHeaders, const std::string& signature) {
    return "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=" +
           signedHeaders + ", Signature=" + signature;
}

// Returns the first header whose name matches exactly, case included, or nullopt when none does;
// tests use the casing the signer writes.
std::optional<std::string> header(const HttpRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace

// Each case mirrors one suite case; the Authorization value and the headers the signer writes into
// the request are both checked.
TEST(SigV4, matchesThePublishedTestSuite) {
    struct Case {
        const char* name;
        const char* method;
        const char* url;
        HttpHeaders headers;
        // An empty optional means the request has no body at all.
        std::optional<QByteArray> body;
        // Empty means no token, so no X-Amz-Security-Token header is written or signed.
        std::string sessionToken;
        const char* signedHeaders;
        const char* signature;
    };
    // The cases cover a form POST whose Content-Type is signed, query parameters given out of
    // order that must be sorted for the canonical query, unreserved characters that must not be
    // percent-encoded in either query or path, and a session token, which adds
    // x-amz-security-token to SignedHeaders.
    const Case cases[] = {
        {"get-vanilla",
         "GET",
         "https://example.amazonaws.com/",
         {},
         {},
         "",
         "host;x-amz-date",
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"post-x-www-form-urlencoded",
         "POST",
         "https://example.amazonaws.com/",
         {{"Content-Type", "application/x-www-form-urlencoded"}},
         QByteArray("Param1=value1"),
         "",
         "content-type;host;x-amz-date",
         "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
        {"get-vanilla-query-order-key-case",
         "GET",
         "https://example.amazonaws.com/?Param2=value2&Param1=value1",
         {},
         {},
         "",
         "host;x-amz-date",
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"get-vanilla-query-unreserved",
         "GET",
         "https://example.amazonaws.com/?-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz="
         "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
         {},
         {},
         "",
         "host;x-amz-date",
         "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
        {"get-unreserved",
         "GET",
         "https://example.amazonaws.com/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
         {},
         {},
         "",
         "host;x-amz-date",
         "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
        {"get-vanilla-with-session-token",
         "GET",
         "https://example.amazonaws.com/",
         {},
         {},
         "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267",
         "host;x-amz-date;x-amz-security-token",
         "07ec1639c89043aa0e3e2de82b96708f198cceab042d4a97044c66dd9f74e7f8"},
    };
    for (const auto& c : cases) {
        // Tags any failure with the suite case name.
        SCOPED_TRACE(c.name);
        // The signer mutates this request, so a fresh one is built for every case.
        HttpRequest request{.method = c.method, .url = c.url, .headers = c.headers, .body = c.body};
        AwsCredentials credentials = kSuiteCredentials;
        credentials.sessionToken = c.sessionToken;
        // The hash is taken before signing, while the request still holds only its own headers and
        // body.
        const auto signature = signAwsRequest(request, credentials, kSuiteScope, kSuiteTime, sigV4PayloadHash(request));
        EXPECT_EQ(signature.authorization, suiteAuthorization(c.signedHeaders, c.signature));
        // The header written into the request must equal the value returned.
        EXPECT_EQ(header(request, "Authorization"), signature.authorization);
        // The compact basic form of kSuiteTime, with no separators.
        EXPECT_EQ(header(request, "X-Amz-Date"), "20150830T123600Z");
        // Host is taken from the URL even though no case sets it.
        EXPECT_EQ(header(request, "Host"), "example.amazonaws.com");
        // The token header is expected only when the case has a non-empty token.
        EXPECT_EQ(header(request, "X-Amz-Security-Token"),
                  c.sessionToken.empty() ? std::nullopt : std::optional<std::string>(c.sessionToken));
    }
}

// Runs further suite cases kept in a JSON data file under the source tree; each case gives method,
// path, optional headers as name/value pairs, optional body, optional session token, and the
// expected signed headers and signature.
TEST(SigV4, passesTheSuiteCasesOfItsDataFile) {
    std::ifstream file(std::string(KELVARA_SOURCE_DIR) + "/tests/cloud/sigv4/suite.json");
    std::stringstream text;
    text << file.rdbuf();
    const Json suite = parseJson(text.str(), "the signature suite");
    const AwsCredentials credentials{
        requireString(suite, "accessKeyId"), requireString(suite, "secretAccessKey"), "", {}};
    const SigV4Scope scope{requireString(suite, "region"), requireString(suite, "service"), false};
    // kSuiteTime is hard-coded, so the file's time must agree; ASSERT stops the test rather than
    // comparing every case against the wrong instant.
    ASSERT_EQ(requireString(suite, "time"), "2015-08-30T12:36:00Z");
    for (const auto& c : requireArray(suite, "cases")) {
        SCOPED_TRACE(requireString(c, "name"));
        // Only the path comes from the file; the host is fixed.
        HttpRequest request{.method = requireString(c, "method"),
                            .url = "https://example.amazonaws.com" + requireString(c, "path")};
        // Each header entry is a two-element array read by position: name first, then value.
        if (const auto* headers = optionalArray(c, "headers")) {
            for (const auto& header : *headers) {
                request.headers.emplace_back(header.at(0).get<std::string>(), header.at(1).get<std::string>());
            }
        }
        if (const auto body = optionalString(c, "body")) {
            request.body = QByteArray::fromStdString(*body);
        }
        AwsCredentials signing = credentials;
        // A case without a token signs with an empty one.
        signing.sessionToken = optionalString(c, "sessionToken").value_or("");
        const auto signature = signAwsRequest(request, signing, scope, kSuiteTime, sigV4PayloadHash(request));
        // The expected credential scope is written out here, so the file's region and service must
        // match it.
        EXPECT_EQ(signature.authorization, "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
                                           "aws4_request, SignedHeaders=" +
                                               requireString(c, "signedHeaders") +
                                               ", Signature=" + requireString(c, "signature"));
    }
}

// Checks the two intermediate strings for the vanilla GET and form POST suite cases. The canonical
// request runs: method, path, query (empty here, hence the blank line), one lowercase "name:value"
// line per signed header, a blank line ending the header block, the signed-header list, then the
// payload hash. The string to sign runs: algorithm, request time, scope, then the hex hash of the
// canonical request.
TEST(SigV4, canonicalRequestAndStringToSignOfTheSuite) {
    HttpRequest get{.method = "GET", .url = "https://example.amazonaws.com/"};
    auto signature = signAwsRequest(get, kSuiteCredentials, kSuiteScope, kSuiteTime, kEmptyHash);
    EXPECT_EQ(signature.canonicalRequest,
              std::string("GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n"
                          "\nhost;x-amz-date\n") +
                  kEmptyHash);
    EXPECT_EQ(signature.stringToSign, "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
                                      "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");

    // Only the string to sign is checked for the POST; the signature variable is reused.
    HttpRequest post{.method = "POST",
                     .url = "https://example.amazonaws.com/",
                     .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                     .body = QByteArray("Param1=value1")};
    signature = signAwsRequest(post, kSuiteCredentials, kSuiteScope, kSuiteTime, sigV4PayloadHash(post));
    EXPECT_EQ(signature.stringToSign, "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
                                      "42a5e5bb34198acb3e84da4f085bb7927f2bc277ca766e6d19c73c2154021281");
}

// Starts with a stale lowercase host header and a stale Authorization header to see that signing
// replaces them instead of adding beside them.
TEST(SigV4, signsTheHostAndPortActuallyUsedAndTheS3PayloadHash) {
    HttpRequest request{.method = "PUT",
                        .url = "http://127.0.0.1:4568/bucket/protected/eu-north-1%3Aabc/Garage/logs/x.log",
                        .headers = {{"host", "stale.example"}, {"Authorization", "stale"}},
                        .body = QByteArray("log")};
    const auto hash = sigV4PayloadHash(request);
    const auto signature = signAwsRequest(request, kSuiteCredentials, {"eu-north-1", "s3", true}, kSuiteTime, hash);
    // The port is kept in Host because the URL names a non-default one.
    EXPECT_EQ(header(request, "Host"), "127.0.0.1:4568");
    EXPECT_EQ(header(request, "X-Amz-Content-Sha256"), hash);
    // Exactly one header is named "Authorization" or "host": the stale lowercase host is gone, and
    // Authorization appears once.
    EXPECT_EQ(std::count_if(request.headers.begin(), request.headers.end(),
                            [](const auto& h) { return h.first == "Authorization" || h.first == "host"; }),
              1);
    // S3 signs the path as sent: the encoded ":" is not encoded again.
    EXPECT_THAT(signature.canonicalRequest,
                HasSubstr("PUT\n/bucket/protected/eu-north-1%3Aabc/Garage/logs/x.log\n\nhost:127.0.0.1:4568\n"
                          "x-amz-content-sha256:" +
                          hash));
    // x-amz-content-sha256 is signed and sorts between host and x-amz-date.
    EXPECT_THAT(signature.authorization, HasSubstr("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"));
}

// For S3 the canonical path is the path the HTTP client sends, already encoded; other services get
// a normalized path that is encoded again.
TEST(SigV4, onlyS3SignsItsPathAsSent) {
    struct Case {
        const char* service;
        const char* url;
        const char* canonicalUri;
    };
    const Case cases[] = {
        // The HTTP client resolves the dot segments (and this Qt folds the leading empty one).
        {"s3", "https://b.s3.amazonaws.com//logs/./a/../x%20y.log", "/logs//x%20y.log"},
        {"s3", "https://b.s3.amazonaws.com/p/.A/logs/x.log", "/p//logs/x.log"},
        {"s3", "https://b.s3.amazonaws.com/p/.AB/logs/x%3A.log", "/p/.AB/logs/x%3A.log"},
        {"dynamodb", "https://dynamodb.eu-north-1.amazonaws.com//logs/./a/../x%20y.log", "/logs/x%2520y.log"},
        {"dynamodb", "https://dynamodb.eu-north-1.amazonaws.com", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        HttpRequest request{.method = "GET", .url = c.url};
        const auto signature = signAwsRequest(request, kSuiteCredentials, {"eu-north-1", c.service, false}, kSuiteTime,
                                              kEmptyHash);
        // "GET\n" is four characters, so searching for the next newline from index 4 ends the path
        // line; for the first case this yields "GET\n/logs//x%20y.log".
        EXPECT_EQ(signature.canonicalRequest.substr(0, signature.canonicalRequest.find("\n", 4)),
                  std::string("GET\n") + c.canonicalUri);
    }
}

// AWS endpoints use virtual-hosted URLs (bucket in the host name), while an overridden endpoint
// uses path-style URLs (bucket as the first path segment). encodeS3Key keeps "/" but encodes ":"
// as %3A and space as %20.
TEST(S3Client, addressesAwsVirtualHostedAndAnOverriddenEndpointPathStyle) {
    const std::string key = "protected/eu-north-1:5f0c/North_Garage_Oslo/logs/Volvo EX30.log";
    EXPECT_EQ(encodeS3Key(key), "protected/eu-north-1%3A5f0c/North_Garage_Oslo/logs/Volvo%20EX30.log");
    // One HTTP client from the factory is shared by every S3Client in this test.
    const auto http = makeHttpClientFactory()();
    EXPECT_EQ(S3Client(http, {"kelvara-diagnostics", "eu-north-1"}).objectUrl("a:b/c.log"),
              "https://kelvara-diagnostics.s3.eu-north-1.amazonaws.com/a%3Ab/c.log");
    EXPECT_EQ(
        S3Client(http, {"kelvara-diagnostics", "eu-north-1", QUrl("http://127.0.0.1:4568/")}).objectUrl("a:b/c.log"),
        "http://127.0.0.1:4568/kelvara-diagnostics/a%3Ab/c.log");
    // A dotted bucket as a host name would fail the certificate's one-label wildcard.
    EXPECT_EQ(S3Client(http, {"kelvara.diagnostics.eu", "eu-north-1"}).objectUrl("a:b/c.log"),
              "https://s3.eu-north-1.amazonaws.com/kelvara.diagnostics.eu/a%3Ab/c.log");
    // A plain-http endpoint on a non-local host must fail when the client is constructed, with a
    // message mentioning non-https; the local http endpoint above is accepted.
    EXPECT_THAT(thrownText([&] {
                    S3Client(http, {"b-1", "eu-north-1", QUrl("http://storage.example/")});
                }),
                HasSubstr("non-https"));
}

// A key segment that the HTTP client would rewrite on sending, as in onlyS3SignsItsPathAsSent,
// must make objectUrl throw ArgumentError. Each segment is tried under all three addressing
// styles.
TEST(S3Client, refusesAKeyThatWouldBeSentAltered) {
    struct Case {
        const char* segment;
        bool sentAsWritten;
    };
    const Case cases[] = {
        {".", false},  {"..", false}, {".A", false}, {"._", false}, {".\u00e4", false}, {". ", false},
        {".AB", true}, {"..A", true}, {"A.", true},  {"...", true}, {"_A", true},       {"", true},
    };
    const auto http = makeHttpClientFactory()();
    for (const S3Location& location :
         {S3Location{"kelvara-diagnostics", "eu-north-1"}, S3Location{"kelvara.diagnostics", "eu-north-1"},
          S3Location{"kelvara-diagnostics", "eu-north-1", QUrl("http://127.0.0.1:4568")}}) {
        for (const auto& c : cases) {
            // The trace names bucket, endpoint and segment, because the same segment runs under
            // three locations.
            SCOPED_TRACE(location.bucket + " " + location.endpoint.toString().toStdString() + " '" + c.segment + "'");
            const std::string key = std::string("protected/eu-north-1:5f0c/") + c.segment + "/logs/x.log";
            const S3Client client(http, location);
            if (c.sentAsWritten) {
                EXPECT_NO_THROW((void)client.objectUrl(key));
            } else {
                EXPECT_THROW((void)client.objectUrl(key), ArgumentError);
            }
        }
    }
}

// An XML error answer becomes "Code: Message". A body that does not parse falls back to a text
// naming the HTTP status. The status is kept in both cases.
TEST(S3Client, errorAnswersCarryTheirCodeAndMessage) {
    const auto error = s3ErrorFromAnswer(
        403, "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>");
    EXPECT_STREQ(error.what(), "AccessDenied: Access Denied");
    EXPECT_EQ(error.httpStatus(), 403);
    EXPECT_STREQ(s3ErrorFromAnswer(500, "not xml").what(), "S3Error500: The storage service answered HTTP 500.");
}

// Reads bucket and endpoint from the storage plugin section of a configuration document that also
// carries an auth section.
TEST(CloudConfiguration, readsTheStorageBucketRegionAndEndpoint) {
    auto document = parseJson(R"({"auth": {"plugins": {"awsCognitoAuthPlugin": {
        "CognitoUserPool": {"Default": {"PoolId": "eu-north-1_AbC", "AppClientId": "abc", "Region": "eu-north-1"}}}}},
      "storage": {"plugins": {"awsS3StoragePlugin": {"bucket": "kelvara-diagnostics", "region": "eu-north-1",
        "Endpoint": "http://127.0.0.1:4568"}}}})");
    auto config = CloudConfiguration::fromJson(document);
    EXPECT_EQ(config.storageBucket, "kelvara-diagnostics");
    // The endpoint gains a trailing "/" when it is read in.
    EXPECT_EQ(config.storageEndpoint.toString(), "http://127.0.0.1:4568/");

    // A bucket name containing path characters must be refused, with a message mentioning the
    // storage bucket.
    document["storage"]["plugins"]["awsS3StoragePlugin"]["bucket"] = "../other";
    EXPECT_THAT(thrownText([&] { (void)CloudConfiguration::fromJson(document); }), HasSubstr("storage bucket"));
}
