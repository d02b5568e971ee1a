// The program's signed requests, signed once more by botocore (the reference SDK) with the same
// credentials, time, region and body: both must make the same texts and send the same headers.

#include "cloud/diagnostic_upload_log.h"
#include "cloud/aws/dynamodb_client.h"
#include "cloud/aws/s3_client.h"
#include "cloud/aws/sigv4_signer.h"
#include "core/json.h"
#include "core/text.h"
#include "core/utc_time.h"
#include "platform/crypto.h"
#include "platform/process_runner.h"
#include "platform/scripted_http_client.h"
#include "platform/strict_base64.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"
#include "kelvara_build_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <map>

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;

namespace {

// Python script that signs the same requests with botocore. botocoreSignatures runs it with the
// interpreter named by KELVARA_REFERENCE_PYTHON.
const std::string kReferenceScript = std::string(KELVARA_SOURCE_DIR) + "/tests/cloud/sigv4/botocore_signatures.py";
// Temporary credentials as the identity pool hands them out: the session token is always there.
const AwsCredentials kCredentials{"ASYDI8QBJZVAU2MYHZE",
                                  "wJalrXUtnFEMI/K7MDENG+bPxRfiCYzEXAMPLEKEY",
                                  "IQoJb3JpZ2luX2VjEXAMPLE//session+token/with=padding==",
                                  {}};
// Used both in every signing scope and in the locations of the S3 and DynamoDB clients, so both
// sides sign for one region.
constexpr const char* kRegion = "eu-north-1";

/// One request as the program sent it, with the scope its client signs for.
struct SentRequest {
    std::string name;
    HttpRequest request;
    // Given exactly as the client's own scope, so re-signing in expectSignedAsBotocore reproduces
    // the headers that were sent.
    SigV4Scope scope;
};

// Drives the real clients against ScriptedHttp, which answers every request with 200 and "{}", and
// keeps each request as sent. All signatures use the one manual clock, so botocore can be given
// that same instant.
std::vector<SentRequest> requestsTheProgramSends(ManualClock& clock) {
    ScriptedHttp http(clock);
    http.setHandler([](const HttpRequest&) { return ScriptedHttp::Step::answer(200, "{}"); });
    std::vector<SentRequest> sent;
    // Copies the last request sent, so it must be called right after each client call and before
    // the next one.
    const auto take = [&](std::string name, SigV4Scope scope) {
        sent.push_back({std::move(name), http.sent().back().request, std::move(scope)});
    };
    const SigV4Scope s3{kRegion, "s3", true};
    const SigV4Scope dynamodb{kRegion, "dynamodb"};

    // The key holds spaces, parentheses and '+', which the S3 path encoding must escape exactly as
    // botocore does.
    const std::string key = "protected/eu-north-1:5f0c1e2d-0000-4000-8000-0123456789ab/North_Garage_Oslo/logs/"
                            "Volvo EX30 (2026)+1.log";
    const QByteArray log("Kelvara complete diagnostic log\nVIN: YV1XZK9V0R2000001\n");
    // PutObject runs once against the regional endpoint and once against an http emulator address
    // with a port. The Host header and canonical URI are compared for both forms.
    for (const auto& [name, endpoint] :
         {std::pair{"S3 PutObject", QUrl()}, std::pair{"S3 PutObject to an emulator", QUrl("http://127.0.0.1:4568")}}) {
        S3Client storage(http.factory()(), S3Location{"kelvara-diagnostics", kRegion, endpoint},
                         std::make_shared<ServiceClock>(clock));
        runSync(storage.putObject(key, log, sha256Hex(log), kCredentials, {}));
        take(name, s3);
    }

    const Json plate = Json{{":lp", {{"S", "AB 12 CD"}}}};
    for (const auto& [name, endpoint] :
         {std::pair{"DynamoDB", std::optional<std::string>()},
          std::pair{"DynamoDB on an emulator", std::optional<std::string>("http://127.0.0.1:8000")}}) {
        DynamoDbClient tables(http.factory()(), DynamoDbLocation::of(kRegion, endpoint, "cache"), kCredentials,
                              std::make_shared<ServiceClock>(clock));
        (void)runSync(tables.query("VehicleDatabase_NO", "license_plate = :lp", plate, 1));
        take(std::string(name) + " Query", dynamodb);
        // The model text has non-ASCII letters, so the body hash covers UTF-8 bytes on both sides.
        runSync(tables.putItem("VehicleDatabase_NO", Json{{"license_plate", {{"S", "AB 12 CD"}}},
                                                          {"model", {{"S", "EX30 \u00e6\u00f8\u00e5"}}}}));
        take(std::string(name) + " PutItem", dynamodb);
        (void)runSync(tables.call(
            "GetItem", Json{{"TableName", "VehicleDatabase_NO"}, {"Key", {{"license_plate", {{"S", "AB 12 CD"}}}}}}));
        take(std::string(name) + " GetItem", dynamodb);
    }
    return sent;
}

// These are the headers the signer itself adds. referenceInput leaves them out so botocore adds
// its own, and the two results can then be compared.
bool isAddedBySigning(const std::string& name) {
    static const std::set<std::string> added{"host", "authorization", "x-amz-date", "x-amz-security-token",
                                             "x-amz-content-sha256"};
    return added.count(toLowerAscii(name)) > 0;
}

/// The request as botocore is to sign it: the headers the client set before signing.
Json referenceInput(const SentRequest& sent, UtcTime now) {
    // Kept as an array of name and value pairs, so the order of the headers and any repeated names
    // reach the script unchanged.
    Json headers = Json::array();
    for (const auto& [name, value] : sent.request.headers) {
        if (!isAddedBySigning(name)) {
            headers.push_back(Json::array({name, value}));
        }
    }
    // The time is the clock's instant in compact UTC form with a trailing Z, so the script signs
    // at the same moment as the program.
    Json input{{"name", sent.name},
               {"method", sent.request.method},
               {"url", sent.request.url},
               {"headers", headers},
               {"service", sent.scope.service},
               {"region", sent.scope.region},
               {"accessKeyId", kCredentials.accessKeyId},
               {"secretAccessKey", kCredentials.secretAccessKey},
               {"sessionToken", kCredentials.sessionToken},
               {"time", formatCompactUtc(now, "T") + "Z"}};
    // The body goes base64-encoded so its exact bytes survive JSON. Requests without a body send
    // no "body" key.
    if (sent.request.body) {
        input["body"] = encodeBase64(*sent.request.body);
    }
    return input;
}

// Collects every value of one header in the order sent, matching the name case-insensitively. A
// repeated header shows up as a longer list and fails the comparison.
std::vector<std::string> sentValues(const HttpRequest& request, const std::string& lowerName) {
    std::vector<std::string> values;
    for (const auto& [name, value] : request.headers) {
        if (toLowerAscii(name) == lowerName) {
            values.push_back(value);
        }
    }
    return values;
}

Json botocoreSignatures(const Json& requests) {
    const TempDir folder;
    const auto input = folder / "requests.json";
    const auto output = folder / "signatures.json";
    // All requests go in one file so the interpreter starts only once. The script writes one
    // signature entry per request, in the same order.
    std::ofstream(input) << dumpCompact(Json{{"requests", requests}});
    // The process gets 60 s, and the wait for it ends after 70 s, so a hung script fails the test
    // instead of stalling it.
    const auto result = runSync(
        runProcess(KELVARA_REFERENCE_PYTHON, {kReferenceScript, input.string(), output.string()}, 60s), 70s);
    if (result.exitCode != 0) {
        ADD_FAILURE() << "the reference signer failed (" << result.exitCode << "): " << result.standardError;
        // An empty array makes the callers' size assertion fail, so no entry is indexed after a
        // failed run.
        return Json::array();
    }
    std::ifstream written(output);
    const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    return parseJson(text, "reference signatures")["signatures"];
}

/// The sent request gives the texts and headers that botocore made of the same request.
void expectSignedAsBotocore(const SentRequest& sent, const Json& botocore, UtcTime now) {
    const HttpRequest& request = sent.request;
    // Signing the sent request again gives the same headers, so these texts are the ones it was sent with.
    HttpRequest again = request;
    // If re-signing a copy leaves its headers equal to the sent ones, the canonical request and
    // string to sign returned here are the ones the request was really signed with, and they can
    // be compared with botocore's.
    const auto signature = signAwsRequest(again, kCredentials, sent.scope, now, sigV4PayloadHash(again));
    EXPECT_EQ(again.headers, request.headers);

    EXPECT_EQ(signature.canonicalRequest, botocore["canonicalRequest"].get<std::string>());
    EXPECT_EQ(signature.stringToSign, botocore["stringToSign"].get<std::string>());
    EXPECT_EQ(sentValues(request, "authorization"),
              std::vector<std::string>{botocore["authorization"].get<std::string>()});
    // Every header botocore signed must have been sent with exactly the same values, no more and
    // no fewer.
    for (const auto& header : botocore["signedHeaders"].items()) {
        EXPECT_EQ(sentValues(request, header.key()), header.value().get<std::vector<std::string>>()) << header.key();
    }
}

} // namespace

TEST(SigV4Botocore, theProgramsRequestsAreSignedAsTheReferenceSdkSignsThem) {
    ManualClock clock;
    const auto sent = requestsTheProgramSends(clock);
    Json inputs = Json::array();
    for (const auto& request : sent) {
        inputs.push_back(referenceInput(request, clock.utcNow()));
    }
    const Json reference = botocoreSignatures(inputs);
    // Stops before indexing if the script returned fewer entries than requests were sent.
    ASSERT_EQ(reference.size(), sent.size());

    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sent[i].name);
        expectSignedAsBotocore(sent[i], reference[i], clock.utcNow());
    }
}

// Each company name goes through diagnosticRemoteBase into an S3 key. The names cover dots and dot
// segments, percent signs, reserved characters, controls, slashes and non-ASCII text. Both the
// address and the signature must match botocore's, for a virtual-host bucket and for a path-style
// bucket.
TEST(SigV4Botocore, everyHostileCompanyNameGivesTheAddressAndSignatureOfTheReferenceSdk) {
    const std::vector<std::string> companies = {".A",
                                                ".1",
                                                ".\u00e4",
                                                ". ",
                                                ".\t",
                                                ".",
                                                "..",
                                                "...",
                                                "..A",
                                                "A..",
                                                ".AB",
                                                "A.",
                                                "_.",
                                                "~",
                                                "a~b",
                                                "\u00e4",
                                                "\u00c6\u00f8\u00e5",
                                                "%",
                                                "%2E",
                                                "%2E%2E",
                                                "+",
                                                "a+b",
                                                "?",
                                                "#",
                                                "&",
                                                "=",
                                                ";",
                                                ":",
                                                "*",
                                                "'",
                                                "\"",
                                                "<>",
                                                "[]",
                                                "{}",
                                                "^",
                                                "`",
                                                "|",
                                                "!",
                                                "$",
                                                "@",
                                                ",",
                                                "A\x7f",
                                                "\x01",
                                                "\U0001F600",
                                                ".\U0001F600",
                                                "North Garage/Oslo",
                                                "a\\b",
                                                "e\u0301",
                                                "\u00a0",
                                                "\u200b",
                                                "\u2028",
                                                "\u202e",
                                                "a b  c",
                                                "-",
                                                "(x)",
                                                "a/./b",
                                                "a/../b"};
    ManualClock clock;
    ScriptedHttp http(clock);
    http.setHandler([](const HttpRequest&) { return ScriptedHttp::Step::answer(200, ""); });
    std::vector<SentRequest> sent;
    Json inputs = Json::array();
    // A bucket without a dot is reached by its host name, one with a dot path-style.
    for (const char* bucket : {"kelvara-diagnostics", "kelvara.diagnostics"}) {
        // The same ScriptedHttp serves both buckets, so http.sent() keeps growing and the last
        // request is always the one just made.
        S3Client storage(http.factory()(), S3Location{bucket, kRegion}, std::make_shared<ServiceClock>(clock));
        for (const auto& company : companies) {
            const Json manifest{{"company_name", company},
                                {"brand", "Volvo"},
                                {"model", "EX30"},
                                {"filename_vin", "YV1XZK9V0RA000001"},
                                {"created_at", "2026-01-05T09:14:03.120Z"},
                                {"test_id", "KLV-TEST-1767225600000-0123456789abcdef01234567"}};
            const std::string key = "protected/eu-north-1:5f0c1e2d-0000-4000-8000-0123456789ab/" +
                                    diagnosticRemoteBase(manifest) + ".log";
            const QByteArray log("log");
            runSync(storage.putObject(key, log, sha256Hex(log), kCredentials, {}));
            // The trace name joins the bucket and the quoted company, so a failing case can be
            // found among the hundred-odd requests.
            sent.push_back(
                {std::string(bucket) + " '" + company + "'", http.sent().back().request, {kRegion, "s3", true}});
            Json input = referenceInput(sent.back(), clock.utcNow());
            // Bucket and key go to the script separately, so botocore builds its own URL from
            // them. The comparison at the top of the next loop checks the program's URL against
            // it.
            input["bucket"] = bucket;
            input["key"] = key;
            inputs.push_back(std::move(input));
        }
    }
    const Json reference = botocoreSignatures(inputs);
    ASSERT_EQ(reference.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sent[i].name);
        const std::string& url = sent[i].request.url;
        EXPECT_EQ(url, reference[i]["url"].get<std::string>());
        // Parsed in strict mode, so a URL with characters that should have been escaped fails to
        // parse rather than being silently fixed.
        const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
        // The path requestPathAsSent gives must equal Qt's fully encoded path, so the path that
        // was signed is the one that goes on the wire.
        EXPECT_EQ(requestPathAsSent(address), address.path(QUrl::FullyEncoded).toStdString());
        expectSignedAsBotocore(sent[i], reference[i], clock.utcNow());
    }
}
