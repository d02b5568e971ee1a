/*
 * Tests DynamoDbClient against a scripted HTTP client and a local HTTPS server. Each call is a
 * signed JSON 1.0 POST whose X-Amz-Target names the operation, sent either to the regional
 * endpoint or to an explicit one. DynamoDbLocation::of validates the region and endpoint before
 * any client exists. Error answers surface as "Type: message" texts, and each answer is checked
 * against its x-amz-crc32 header. A signature refused for its time makes the client correct its
 * shared ServiceClock from the answer's Date and send once more.
 */
#include "cloud/aws/dynamodb_client.h"
#include "core/error.h"
#include "core/text.h"
#include "localcloud/local_https_server.h"
#include "platform/loopback_server_certificate.h"
#include "platform/scripted_http_client.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"
#include "kit/thrown_text.h"

#include <QDateTime>
#include <QLocale>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using namespace kelvara::test;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// These are session credentials. The third field appears as X-Amz-Security-Token, and the first
// appears in the Authorization Credential.
const AwsCredentials kTableCredentials{"ASIAEXAMPLEKEY", "secret/key", "session-token", {}};

} // namespace

// Both clients share one ScriptedHttp, whose queued answers are used in send order: the query gets
// the Count/Items answer and the put gets "{}".
TEST(DynamoDbClient, sendsSignedJson10CallsToTheRegionalEndpoint) {
    ManualClock clock;
    ScriptedHttp http(clock);
    http.enqueue(ScriptedHttp::Step::answer(200, R"({"Count":1,"Items":[{"license_plate":{"S":"AB1"}}]})"));
    http.enqueue(ScriptedHttp::Step::answer(200, "{}"));
    // No endpoint is given, so the URL is built from the region, as asserted below.
    const auto location = DynamoDbLocation::of("eu-north-1", std::nullopt, "cache");
    DynamoDbClient reader(http.factory()(), location, kTableCredentials, std::make_shared<ServiceClock>(clock));
    const auto items = runSync(
        reader.query("VehicleDatabase", "license_plate = :lp", Json{{":lp", {{"S", "AB1"}}}}, 1));
    DynamoDbClient writer(http.factory()(), location, kTableCredentials, std::make_shared<ServiceClock>(clock));
    runSync(writer.putItem("VehicleDatabase", Json{{"license_plate", {{"S", "AB1"}}}}));

    ASSERT_EQ(items.size(), 1u);
    // Items come back still in attribute form; turning them into plain JSON is left to the caller.
    EXPECT_EQ(items[0], (Json{{"license_plate", {{"S", "AB1"}}}}));
    ASSERT_EQ(http.sent().size(), 2u);
    const HttpRequest& query = http.sent()[0].request;
    EXPECT_EQ(query.method, "POST");
    EXPECT_EQ(query.url, "https://dynamodb.eu-north-1.amazonaws.com/");
    EXPECT_EQ(headerOf(query, "Content-Type"), "application/x-amz-json-1.0");
    EXPECT_EQ(headerOf(query, "X-Amz-Target"), "DynamoDB_20120810.Query");
    EXPECT_EQ(headerOf(query, "X-Amz-Security-Token"), "session-token");
    EXPECT_THAT(headerOf(query, "Authorization"),
                StartsWith("AWS4-HMAC-SHA256 Credential=ASIAEXAMPLEKEY/20260101/eu-north-1/dynamodb/aws4_request, "));
    // The body fields appear in a fixed order: TableName, the key condition, the values, then
    // Limit.
    EXPECT_EQ(query.body->toStdString(),
              R"({"TableName":"VehicleDatabase","KeyConditionExpression":"license_plate = :lp",)"
              R"("ExpressionAttributeValues":{":lp":{"S":"AB1"}},"Limit":1})");
    const HttpRequest& put = http.sent()[1].request;
    EXPECT_EQ(headerOf(put, "X-Amz-Target"), "DynamoDB_20120810.PutItem");
    EXPECT_EQ(put.body->toStdString(), R"({"TableName":"VehicleDatabase","Item":{"license_plate":{"S":"AB1"}}})");
}

TEST(DynamoDbClient, errorAnswersAndBadAddressesFailWithTheirKind) {
    ManualClock clock;
    ScriptedHttp http(clock);
    // Only the part of __type after '#' is kept, so the error reads "ResourceNotFoundException:
    // message".
    http.enqueue(ScriptedHttp::Step::answer(
        400,
        R"({"__type":"com.amazonaws.dynamodb.v20120810#ResourceNotFoundException","message":"Requested resource not found"})"));
    // A 200 whose body is a JSON array is still refused, because every answer must be a JSON
    // object.
    http.enqueue(ScriptedHttp::Step::answer(200, "[]"));
    const auto location = DynamoDbLocation::of("eu-north-1", "http://127.0.0.1:8000", "cache");
    DynamoDbClient missing(http.factory()(), location, kTableCredentials, std::make_shared<ServiceClock>(clock));
    EXPECT_EQ(runSyncError(missing.putItem("Missing", Json::object())),
              "ResourceNotFoundException: Requested resource not found");
    DynamoDbClient listing(http.factory()(), location, kTableCredentials, std::make_shared<ServiceClock>(clock));
    EXPECT_EQ(runSyncError(listing.call("ListTables", Json::object())),
              "FormatException: The DynamoDB ListTables answer is not a JSON object.");
    EXPECT_EQ(http.sent()[0].request.url, "http://127.0.0.1:8000/");

    // The third argument, "cache", names the location in its error texts.
    EXPECT_THAT(thrownText([] { (void)DynamoDbLocation::of("eu-north-1", "http://cache.example", "cache"); }),
                HasSubstr("cache endpoint must use https"));
    EXPECT_THAT(thrownText([] { (void)DynamoDbLocation::of("Europe", std::nullopt, "cache"); }),
                HasSubstr("cache region 'Europe' is malformed"));
}

// A valid region is a two-letter lower-case prefix, one or more lower-case ASCII words, and a
// single final digit, joined by single hyphens.
TEST(DynamoDbLocation, takesOnlyRegionNamesWhateverTheirLength) {
    struct Case {
        const char* name;
        std::string region;
        bool valid;
    };
    // The 30,000-character cases check that length changes nothing: a long word passes, while long
    // runs of hyphens or letters fail.
    const Case cases[] = {
        {"two words", "eu-north-1", true},
        {"three words", "us-gov-west-1", true},
        {"many words", "ap-south-east-far-9", true},
        {"no middle word", "eu-1", false},
        {"empty middle word", "eu--1", false},
        {"two digits", "eu-north-12", false},
        {"letter at the end", "eu-north-a", false},
        {"three-letter prefix", "eur-north-1", false},
        {"one-letter prefix", "e-north-1", false},
        {"upper case", "EU-north-1", false},
        {"digit in a word", "eu-n0rth-1", false},
        {"trailing hyphen", "eu-north-1-", false},
        {"leading hyphen", "-eu-north-1", false},
        {"blank", "eu-north-1 ", false},
        {"non-ASCII letter", "eu-n\u00f6rth-1", false},
        {"empty", "", false},
        {"a long word", "eu-" + std::string(30'000, 'a') + "-1", true},
        {"many hyphens", "eu" + std::string(30'000, '-') + "1", false},
        {"a long wrong text", std::string(30'000, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string thrown = thrownText([&] { (void)DynamoDbLocation::of(c.region, std::nullopt, "cache"); });
        // Any text without "is malformed" counts as accepted. Only the first 200 characters are
        // printed on failure, so the long cases stay readable.
        EXPECT_EQ(thrown.find("is malformed") == std::string::npos, c.valid) << thrown.substr(0, 200);
    }
}

// When an x-amz-crc32 header is present, it must be a decimal number that fits in 32 bits and
// matches the body's CRC-32. A missing header skips the check. For example, 4294967296 is 2^32,
// one past the largest 32-bit value, so it is malformed.
TEST(DynamoDbClient, anAnswerWhoseBodyDoesNotMatchItsCrcIsDamaged) {
    struct Case {
        const char* name;
        int status;
        const char* body;
        std::optional<std::string> crc;
        const char* error; ///< empty: read
    };
    constexpr const char* kDamaged =
        "FormatException: The DynamoDB GetItem answer is damaged: its CRC-32 does not match.";
    constexpr const char* kMalformed = "FormatException: The DynamoDB GetItem answer has a malformed CRC-32 header.";
    constexpr const char* kNotFound = R"({"__type":"com.amazonaws.dynamodb.v20120810#ResourceNotFoundException",)"
                                      R"("message":"Requested resource not found"})";
    // In the last case, the CRC is checked before a 400 is read as an error, so damage is reported
    // instead of ResourceNotFoundException.
    const Case cases[] = {
        {"matching", 200, "{}", "2745614147", ""},
        {"no header", 200, "{}", std::nullopt, ""},
        {"one bit off", 200, "{}", "2745614146", kDamaged},
        {"body cut short", 200, R"({"Item":{})", "49613676", kDamaged},
        {"not a number", 200, "{}", "0x a3a5e0c3", kMalformed},
        {"past 32 bits", 200, "{}", "4294967296", kMalformed},
        {"empty", 200, "{}", "", kMalformed},
        {"a damaged error answer", 400, kNotFound, "1", kDamaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        ScriptedHttp http(clock);
        HttpResponse response{c.status, {}, QByteArray(c.body)};
        if (c.crc) {
            response.headers.emplace_back("x-amz-crc32", *c.crc);
        }
        http.enqueue(ScriptedHttp::Step{{}, response, {}});
        DynamoDbClient client(http.factory()(), DynamoDbLocation::of("eu-north-1", std::nullopt, "cache"),
                              kTableCredentials, std::make_shared<ServiceClock>(clock));
        const auto error = runSyncError(client.call("GetItem", Json::object()));
        // An empty expected error means the call must succeed, and runSyncError then yields "<no
        // error>".
        EXPECT_EQ(error, *c.error ? c.error : "<no error>");
        // Asking for identity encoding keeps the answer uncompressed, so the checked body is the
        // same bytes the header describes.
        EXPECT_EQ(headerOf(http.sent().at(0).request, "Accept-Encoding"), "identity");
    }
}

namespace {

/// "Thu, 17 Dec 2026 19:05:42 GMT", as the services write their Date header.
std::string httpDate(UtcTime time) {
    // QDateTime takes milliseconds, and the C locale keeps the day and month names in English, as
    // an HTTP Date needs.
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QLocale::c()
        .toString(QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC), "ddd, dd MMM yyyy hh:mm:ss 'GMT'")
        .toStdString();
}

// Reads the x-amz-date the client signed with. The parsed stamp is relabelled as UTC rather than
// converted, because its digits are already UTC.
UtcTime signingTimeOf(const localcloud::HttpRequestSeen& request) {
    const auto stamp = QDateTime::fromString(QString::fromStdString(request.header("x-amz-date").value_or("")),
                                             "yyyyMMdd'T'HHmmss'Z'");
    auto utc = stamp;
    utc.setTimeSpec(Qt::UTC);
    return UtcTime(std::chrono::milliseconds(utc.toMSecsSinceEpoch()));
}

} // namespace

// The computer clock runs computerAhead away from the service clock. A correctable skew costs one
// refused request plus a resend. Nothing is resent when the skew is within 5 minutes, past a day,
// or the answer has no Date. The second call must need just one request, which shows the
// correction was kept.
TEST(DynamoDbClient, aRefusalForTheSigningTimeCorrectsTheClockAndTheCallIsSentOnceMore) {
    struct Case {
        const char* name;
        std::chrono::minutes computerAhead;
        bool refusesEveryCall; ///< a signature fault that no clock mends
        bool datesItsAnswers;  ///< a Date header on every answer
        int firstCallRequests;
        const char* firstCallError; ///< none: the call succeeds
        int secondCallRequests;
    };
    using std::chrono::minutes;
    // With a skewed clock and a bad signature, the first request is refused as expired, and the
    // resend is then refused for the signature. That second refusal is not retried, hence two
    // requests.
    const Case cases[] = {
        {"two hours ahead", minutes(120), false, true, 2, nullptr, 1},
        {"two hours behind", minutes(-120), false, true, 2, nullptr, 1},
        {"six hours ahead", minutes(360), false, true, 2, nullptr, 1},
        // Past a day off, the computer's clock is wrong or the Date is no real service's.
        {"25 hours ahead", minutes(25 * 60), false, true, 1, "Set this computer's clock", 1},
        {"120 years ahead", minutes(120LL * 365 * 24 * 60), false, true, 1, "Set this computer's clock", 1},
        {"three minutes off, which the service allows", minutes(3), false, true, 1, nullptr, 1},
        {"a skew refusal without a Date", minutes(120), false, false, 1, "Signature expired", 1},
        {"a signature fault with the right time", minutes(0), true, true, 1, "does not match", 1},
        {"a signature fault from a skewed clock", minutes(120), true, true, 2, "does not match", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock service;
        ManualClock computer;
        computer.setUtcOffset(c.computerAhead);
        // The table service as AWS answers: a request signed more than 5 minutes from its own time
        // is refused as expired, naming both times.
        localcloud::LocalHttpsServer tables{loopbackServerCertificate()};
        tables.setHandler([&](const localcloud::HttpRequestSeen& request) {
            const UtcTime signedAt = signingTimeOf(request);
            // UtcTime values are ordered before subtracting, so the skew is always a positive
            // distance to compare with 5 minutes.
            const auto skew = signedAt > service.utcNow() ? signedAt - service.utcNow() : service.utcNow() - signedAt;
            localcloud::HttpReply reply = localcloud::HttpReply::json(200, "{}");
            // Skew is checked first, so a skewed request is refused as expired even when every
            // call is refused. The signature refusal appears only once the time is right.
            if (skew > std::chrono::minutes(5)) {
                reply = localcloud::HttpReply::json(
                    400,
                    R"({"__type":"com.amazon.coral.service#InvalidSignatureException","message":"Signature expired: )" +
                        formatCompactUtc(signedAt, "T") + "Z is now earlier than " +
                        formatCompactUtc(service.utcNow(), "T") + R"json(Z (... - 5 min.)"})json");
            } else if (c.refusesEveryCall) {
                reply = localcloud::HttpReply::json(
                    400, R"({"__type":"com.amazon.coral.service#InvalidSignatureException","message":"The request )"
                         R"(signature we calculated does not match the signature you provided."})");
            }
            // Without a Date there is no service time to correct to, so the expiry error is passed
            // on unchanged.
            if (c.datesItsAnswers) {
                reply.headers.emplace_back("Date", httpDate(service.utcNow()));
            }
            return reply;
        });
        // The clock is kept here so the test can read the time the client now signs with through
        // clock->now().
        const auto clock = std::make_shared<ServiceClock>(computer);
        // The local server's certificate is added as an extra CA, and its origin serves as the
        // explicit endpoint.
        DynamoDbClient client(makeHttpClientFactory({.extraCaCertificatesPem = {tables.certificatePem()}})(),
                              DynamoDbLocation::of("eu-north-1", tables.origin(), "cache"), kTableCredentials, clock);

        auto first = client.call("GetItem", Json::object());
        if (c.firstCallError) {
            EXPECT_THAT(runSyncError(std::move(first)), HasSubstr(c.firstCallError));
        } else {
            EXPECT_EQ(runSync(std::move(first)), Json::object());
        }
        EXPECT_EQ(tables.requests().size(), static_cast<std::size_t>(c.firstCallRequests));
        // The time corrected once serves the next call: it is not refused again.
        (void)runSyncError(client.call("GetItem", Json::object()));
        EXPECT_EQ(tables.requests().size(), static_cast<std::size_t>(c.firstCallRequests + c.secondCallRequests));
        // Both clocks are manual and never advance, so the last request's stamp must equal the
        // shared clock's current time exactly, corrected or not.
        EXPECT_EQ(tables.requests().back().header("x-amz-date"), formatCompactUtc(clock->now(), "T") + "Z");
    }
}
