/*
 * Tests the identity-side parts of the AWS client: reading service error answers with redaction
 * and length limits, decoding JWT claims, checking the cloud configuration document, storing
 * Cognito tokens in a file, and reading the service clock. Most tests are tables of cases run in a
 * loop, with SCOPED_TRACE naming the case that failed. Asynchronous calls are driven to completion
 * with runSync, so each step sees the file state left by the one before. Token store tests work in
 * a fresh TempDir, or on a SmallFilesystem when one can be made. The clock tests set TZ through a
 * guard that puts the earlier zone back when the test ends.
 */
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/held_secrets.h"
#include "cloud/aws/aws_service_error.h"
#include "cloud/aws/s3_client.h"
#include "cloud/aws/cloud_configuration.h"
#include "cloud/aws/cognito_token_store.h"
#include "cloud/aws/jwt_claims.h"
#include "cloud/aws/service_clock.h"
#include "kit/manual_clock.h"
#include "kit/interrupted_write.h"
#include "kit/run_sync.h"
#include "kit/small_filesystem.h"
#include "kit/temp_dir.h"
#include "localcloud/unsigned_jwt.h"

#include <QByteArray>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

using namespace kelvara;
using namespace kelvara::test;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// When neither the body nor the header names a type, the expected type comes from the status: 502
// gives ServiceUnavailable and 403 gives UnknownServiceError, and the message then names the HTTP
// status instead of quoting the body.
TEST(AwsServiceError, readsTheTypeWithoutItsNamespaceAndTheMessage) {
    struct Case {
        const char* name;
        int status;
        const char* body;
        // Passed as the third argument of awsErrorFromAnswer. In the "header type" case the text
        // after the ':' is dropped from the expected type.
        const char* header;
        const char* type;
        const char* text;
    };
    const Case cases[] = {
        {"namespaced", 400,
         R"({"__type":"com.amazonaws.cognito#NotAuthorizedException","message":"Incorrect username or password."})", "",
         "NotAuthorizedException", "NotAuthorizedException: Incorrect username or password."},
        {"capital Message", 400, R"({"__type":"UserNotFoundException","Message":"User does not exist."})", "",
         "UserNotFoundException", "UserNotFoundException: User does not exist."},
        {"header type", 400, "{}", "LimitExceededException:http://internal", "LimitExceededException",
         "LimitExceededException: The service answered HTTP 400."},
        {"gateway page", 502, "<html>Bad gateway</html>", "", "ServiceUnavailable",
         "ServiceUnavailable: The service answered HTTP 502."},
        {"empty", 403, "", "", "UnknownServiceError", "UnknownServiceError: The service answered HTTP 403."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case checks three things: the short type, the full what() text in the form "type:
        // message", and the status the error keeps.
        const auto error = awsErrorFromAnswer(c.status, c.body, c.header);
        EXPECT_EQ(error.type(), c.type);
        EXPECT_STREQ(error.what(), c.text);
        EXPECT_EQ(error.httpStatus(), c.status);
    }
}

TEST(AwsServiceError, everyServiceRedactsItsTextsWholeAndThenCutsThemBetweenCharacters) {
    // A refresh token the program holds and a password it does not, each across the limit: cut
    // first, the start of each would stay readable and no longer be whole for the redaction.
    const std::string refreshToken = "rt-e6fff38168de4c1f9a2b7c3d5e8f0a1b2c3d4e5f6a7b8c9d0e";
    // The cases are built while this object is in scope, and heldShown expects the token replaced.
    // The redaction of the first secret is therefore tied to it being held here, while the
    // password further down is caught by its name alone.
    const HeldSecret held(refreshToken);
    const std::string heldAcross = std::string(1000, 'a') + refreshToken + std::string(1000, 'b');
    // Worked length: 1000 'a' plus the 10-byte marker plus 14 'b' is exactly 1024 bytes, then the
    // ellipsis. The limit therefore counts the redacted text, not the 2000-plus bytes that came
    // in.
    const std::string heldShown = std::string(1000, 'a') + "[REDACTED]" + std::string(14, 'b') + "…";
    // The expected text ends right after the marker: 1000 + 20 = 1020 bytes and no ellipsis. The
    // redaction of a named password is expected to drop everything after it, not only the value.
    const std::string namedAcross = std::string(1000, 'a') + " password=Demo-7f44-9a1c-55e2 " + std::string(900, 'c');
    // 1023 single-byte 'a' put the two bytes of é at byte 1024 and 1025, so a cut at 1024 bytes
    // would split the character. The expected result backs up to 1023 bytes.
    const std::string cutInside = std::string(1023, 'a') + "\xC3\xA9" + "tail"; // é across the limit
    // 1022 + 2 bytes is exactly the limit, so the text is expected whole, with no ellipsis.
    const std::string atLimit = std::string(1022, 'a') + "\xC3\xA9";
    const std::string huge(60'014, 'm');
    // Builds an S3-style XML error body, so the same limits can be checked on the Code and Message
    // elements that s3ErrorFromAnswer reads.
    const auto xml = [](const std::string& code, const std::string& message) {
        return QByteArray::fromStdString("<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>" + message +
                                         "</Message></Error>");
    };
    struct Case {
        const char* name;
        AwsServiceError error;
        std::string type;
        std::string message;
    };
    // The errors are built while the table is initialised, so each case holds the already redacted
    // and cut texts. The type is cut by the same 1024-byte rule as the message, in both the JSON
    // and the S3 forms.
    const Case cases[] = {
        {"JSON message across the limit", awsErrorFromAnswer(400, Json{{"__type", "X"}, {"message", cutInside}}.dump()),
         "X", std::string(1023, 'a') + "…"},
        {"JSON message at the limit", awsErrorFromAnswer(400, Json{{"__type", "X"}, {"message", atLimit}}.dump()), "X",
         atLimit},
        {"JSON type", awsErrorFromAnswer(400, Json{{"__type", huge}, {"message", "m"}}.dump()),
         std::string(1024, 'm') + "…", "m"},
        {"S3 message", s3ErrorFromAnswer(400, xml("AccessDenied", huge)), "AccessDenied", std::string(1024, 'm') + "…"},
        {"S3 code and message", s3ErrorFromAnswer(400, xml(cutInside, cutInside)), std::string(1023, 'a') + "…",
         std::string(1023, 'a') + "…"},
        {"held token across the limit", awsErrorFromAnswer(400, Json{{"__type", "X"}, {"message", heldAcross}}.dump()),
         "X", heldShown},
        {"held token in the type", awsErrorFromAnswer(400, Json{{"__type", heldAcross}, {"message", "m"}}.dump()),
         heldShown, "m"},
        {"S3 message with the held token", s3ErrorFromAnswer(400, xml("AccessDenied", heldAcross)), "AccessDenied",
         heldShown},
        {"named password across the limit",
         awsErrorFromAnswer(400, Json{{"__type", "X"}, {"message", namedAcross}}.dump()), "X",
         std::string(1000, 'a') + " password=[REDACTED]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.type(), c.type);
        EXPECT_EQ(c.error.serviceMessage(), c.message);
        // what() is checked to be made from the type and message after both were redacted and cut.
        EXPECT_EQ(std::string(c.error.what()), c.type + ": " + c.message);
    }
}

// The group cases expect comma text to be split, blanks trimmed and empty entries dropped, and a
// JSON list to be kept in order. A missing claim gives no groups. A name that only starts with a
// known group name is kept exactly as written.
TEST(JwtClaims, readsGroupsInBothFormsAndTheExpiry) {
    struct Case {
        const char* name;
        Json claims;
        std::vector<std::string> groups;
    };
    const Case cases[] = {
        {"comma text", {{"cognito:groups", "a, voucher_customers"}}, {"a", "voucher_customers"}},
        {"list", {{"cognito:groups", Json::array({"voucher_customers", "b"})}}, {"voucher_customers", "b"}},
        {"no group", {{"sub", "x"}}, {}},
        {"prefix only", {{"cognito:groups", "voucher_customers_x"}}, {"voucher_customers_x"}},
        {"blanks and empties", {{"cognito:groups", " , a ,"}}, {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case goes through a whole token built from the claims, so decode's reading of the
        // token text is exercised along with groups().
        EXPECT_EQ(JwtClaims::decode(localcloud::makeUnsignedJwt(c.claims)).groups(), c.groups);
    }
    // exp is a count of seconds since the Unix epoch, and the check that follows formats it back
    // to compare the instant to the second.
    const auto claims = JwtClaims::decode(localcloud::makeUnsignedJwt({{"exp", 1797365486}, {"email", "a@b.test"}}));
    ASSERT_TRUE(claims.expiry());
    EXPECT_EQ(formatIso8601(*claims.expiry()), "2026-12-15T20:11:26.000Z");
    // With a 60 s margin, a check made 61 s before the expiry is not expired, but one made 59 s
    // before is. A token counts as expired once it is within the margin.
    EXPECT_FALSE(claims.isExpired(*claims.expiry() - std::chrono::seconds(61), std::chrono::seconds(60)));
    EXPECT_TRUE(claims.isExpired(*claims.expiry() - std::chrono::seconds(59), std::chrono::seconds(60)));
    EXPECT_EQ(claims.stringClaim("email"), "a@b.test");
}

TEST(JwtClaims, malformedTokensFailWithoutQuotingThem) {
    // The inputs are one part, two parts, a middle part that is not base64url, four parts, and a
    // three-part token whose payload still fails. Each must throw FormatError.
    for (const std::string token : {"secretpart", "a.b", "a.!!!.c", "a.b.c.d", "a.bm90IGpzb24.c"}) {
        SCOPED_TRACE(token);
        try {
            (void)JwtClaims::decode(token);
            ADD_FAILURE() << "accepted";
        } catch (const FormatError& e) {
            // The message must not contain the token text, so logging the error cannot spill the
            // token.
            EXPECT_THAT(e.what(), Not(HasSubstr(token)));
        }
    }
    // A payload that is JSON but no object.
    EXPECT_THROW(JwtClaims::decode("x.WzFd.y"), FormatError);
    // Claims cut short: the parser's message would quote the address around the fault.
    const auto payload = QByteArray(R"({"email":"user@example.test","x":tru)")
                             .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                             .toStdString();
    try {
        (void)JwtClaims::decode("x." + payload + ".y");
        ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
        // The address's domain must not reach the message, even though the JSON parser's own error
        // text would quote the input around the fault.
        EXPECT_THAT(e.what(), Not(HasSubstr("example.test")));
    }
}

// A string, null, a negative number, a number beyond any time range and an array each give no
// expiry. isExpired then returns false, so a token with no usable exp is never treated as expired.
TEST(JwtClaims, anExpiryThatIsNoNumberInRangeIsNoExpiry) {
    for (const Json& exp : {Json("tomorrow"), Json(nullptr), Json(-5), Json(1e300), Json::array({1})}) {
        SCOPED_TRACE(exp.dump());
        const auto claims = JwtClaims::decode(localcloud::makeUnsignedJwt({{"exp", exp}}));
        EXPECT_FALSE(claims.expiry());
        EXPECT_FALSE(claims.isExpired(utcNow()));
    }
}

namespace {

// A complete configuration in the client's layout, with both the auth and storage plugins. Each
// test copies it and changes one setting.
Json cloudDocument() {
    return parseJson(R"({
      "Version": "1.0",
      "auth": {"plugins": {"awsCognitoAuthPlugin": {
        "Version": "0.1.0",
        "IdentityManager": {"Default": {}},
        "CredentialsProvider": {"CognitoIdentity": {"Default": {
          "PoolId": "eu-north-1:0b7c6a2e-5d1f-4c3a-9e8b-7a6f5e4d3c2b", "Region": "eu-north-1"}}},
        "CognitoUserPool": {"Default": {
          "PoolId": "eu-north-1_AbCdEf123", "AppClientId": "abcdefghijklmnopqrstuvwxyz", "Region": "eu-north-1"}},
        "Auth": {"Default": {"authenticationFlowType": "USER_SRP_AUTH", "socialProviders": [],
          "usernameAttributes": ["EMAIL"], "signupAttributes": ["EMAIL"],
          "passwordProtectionSettings": {"passwordPolicyMinLength": 8, "passwordPolicyCharacters": []},
          "mfaConfiguration": "OFF", "mfaTypes": ["SMS"], "verificationMechanisms": ["EMAIL"]}},
        "S3TransferUtility": {"Default": {"Bucket": "kelvara-diagnostics", "Region": "eu-north-1"}}}}},
      "storage": {"plugins": {"awsS3StoragePlugin": {
        "bucket": "kelvara-diagnostics", "region": "eu-north-1", "defaultAccessLevel": "guest"}}}
    })");
}

// Returns a reference so callers can edit the copy in place. operator[] on a non-const Json
// creates missing keys, so setting "Endpoint" adds it.
Json& userPoolSection(Json& document) {
    return document["auth"]["plugins"]["awsCognitoAuthPlugin"]["CognitoUserPool"]["Default"];
}

} // namespace

TEST(CloudConfiguration, readsTheClientsLayoutWithRegionalEndpoints) {
    const auto config = CloudConfiguration::fromJson(cloudDocument());
    EXPECT_EQ(config.userPoolId, "eu-north-1_AbCdEf123");
    EXPECT_EQ(config.appClientId, "abcdefghijklmnopqrstuvwxyz");
    // No Endpoint is given in the document, so the expected endpoints are built from each pool's
    // region.
    EXPECT_EQ(config.userPoolEndpoint.toString().toStdString(), "https://cognito-idp.eu-north-1.amazonaws.com/");
    EXPECT_EQ(config.identityPoolId, "eu-north-1:0b7c6a2e-5d1f-4c3a-9e8b-7a6f5e4d3c2b");
    EXPECT_EQ(config.identityPoolEndpoint.toString().toStdString(),
              "https://cognito-identity.eu-north-1.amazonaws.com/");
    EXPECT_EQ(config.storageBucket, "kelvara-diagnostics");
    EXPECT_EQ(config.storageDefaultAccessLevel, "guest");
    // Expected to be the user pool endpoint's host, a '/', then the pool id.
    EXPECT_EQ(config.userPoolProviderName(), "cognito-idp.eu-north-1.amazonaws.com/eu-north-1_AbCdEf123");
}

TEST(CloudConfiguration, endpointsMayPointAtLoopbackButNothingElseInsecure) {
    struct Case {
        const char* endpoint;
        const char* error; // empty: accepted
    };
    const Case cases[] = {
        {"https://127.0.0.1:8443/", ""},
        {"http://127.0.0.1:8080", ""},
        {"http://localhost:1/", ""},
        {"http://idp.example.test/", "must use https"},
        {"ftp://127.0.0.1/", "must use https"},
        {"not a url", "not a valid address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        auto document = cloudDocument();
        userPoolSection(document)["Endpoint"] = c.endpoint;
        if (*c.error == '\0') {
            // Only the host is compared, because fromJson may hand back the address in a different
            // textual form than the one set.
            EXPECT_EQ(CloudConfiguration::fromJson(document).userPoolEndpoint.host(), QUrl(c.endpoint).host());
        } else {
            try {
                (void)CloudConfiguration::fromJson(document);
                ADD_FAILURE() << "accepted";
            } catch (const FormatError& e) {
                EXPECT_THAT(e.what(), HasSubstr(c.error));
            }
        }
    }
}

// Each case breaks one setting of an otherwise valid document. The message must name the part that
// was wrong.
TEST(CloudConfiguration, namesWhatIsMissingOrMalformed) {
    auto noPool = cloudDocument();
    noPool["auth"]["plugins"]["awsCognitoAuthPlugin"].erase("CognitoUserPool");
    auto badId = cloudDocument();
    userPoolSection(badId)["PoolId"] = "AbCdEf123";
    auto otherFlow = cloudDocument();
    otherFlow["auth"]["plugins"]["awsCognitoAuthPlugin"]["Auth"]["Default"]["authenticationFlowType"] =
        "USER_PASSWORD_AUTH";
    // Texts far longer than any real setting are judged without exhausting the stack.
    auto longBadId = cloudDocument();
    // The one invalid character comes last, so the id is rejected only if the checker reads all
    // 30,000 characters.
    userPoolSection(longBadId)["PoolId"] = "eu-north-1_" + std::string(30'000, 'a') + "!";
    auto longRegion = cloudDocument();
    // The trailing '-' makes the region invalid only at its very end.
    userPoolSection(longRegion)["Region"] = "eu-" + std::string(30'000, 'a') + "-1-";
    auto shortUuid = cloudDocument();
    // The last group of the UUID is one hex digit short.
    shortUuid["auth"]["plugins"]["awsCognitoAuthPlugin"]["CredentialsProvider"]["CognitoIdentity"]["Default"]
             ["PoolId"] = "eu-north-1:0b7c6a2e-5d1f-4c3a-9e8b-7a6f5e4d3c2";
    auto bucketEdge = cloudDocument();
    // A bucket name ending in '-' is expected to be refused.
    bucketEdge["storage"]["plugins"]["awsS3StoragePlugin"]["bucket"] = "kelvara-diagnostics-";
    const std::pair<Json, const char*> cases[] = {
        {Json::object(), "identity client settings"},
        {noPool, "no user pool"},
        {badId, "user pool id"},
        {longBadId, "user pool id"},
        {longRegion, "user pool region"},
        {shortUuid, "identity pool id"},
        {bucketEdge, "storage bucket"},
        {otherFlow, "USER_PASSWORD_AUTH"},
    };
    for (const auto& [document, error] : cases) {
        SCOPED_TRACE(error);
        try {
            (void)CloudConfiguration::fromJson(document);
            ADD_FAILURE() << "accepted";
        } catch (const FormatError& e) {
            EXPECT_THAT(e.what(), HasSubstr(error));
        }
    }
}

TEST(FileTokenStore, keepsTokensInAnOwnerOnlyFileAndForgetsThem) {
    TempDir dir;
    // The "account" folder does not exist in the fresh TempDir, so the later stat succeeding shows
    // that save creates the parent folder.
    FileTokenStore store(dir / "account" / "session.json");
    // Loading before any save gives an empty optional, not an error.
    EXPECT_FALSE(runSync(store.load()));
    const CognitoStoredTokens tokens{.username = "u-1", .idToken = "id", .accessToken = "ac", .refreshToken = "rf"};
    runSync(store.save(tokens));
    struct stat status {};
    ASSERT_EQ(::stat(store.file().c_str(), &status), 0);
    // Only the permission bits are kept from st_mode. 0600 means the file is readable and writable
    // by its owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const auto loaded = runSync(store.load());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->refreshToken, "rf");
    EXPECT_EQ(loaded->username, "u-1");
    runSync(store.clear());
    EXPECT_FALSE(runSync(store.load()));
    // clear on a file already gone must not throw.
    runSync(store.clear()); // nothing left to remove is fine
}

TEST(FileTokenStore, distrustsDamagedOrOpenFiles) {
    TempDir dir;
    FileTokenStore store(dir / "session.json");
    runSync(store.save({.username = "u", .idToken = "i", .accessToken = "a", .refreshToken = "r"}));
    ::chmod(store.file().c_str(), 0644);
    EXPECT_FALSE(runSync(store.load()));
    // Rewritten with the right mode, so the only fault left is the broken JSON. That must also
    // give an empty result, not an exception.
    writeFileAtomically(store.file(), "{not json", 0600);
    EXPECT_FALSE(runSync(store.load()));
}

namespace {

// Every token contains "secret", so the full-disk test can check that no token text reaches an
// error message.
const CognitoStoredTokens kStoredTokens{
    .username = "u-1", .idToken = "id-secret", .accessToken = "access-secret", .refreshToken = "refresh-secret"};

} // namespace

// A save killed mid-write leaves a copy of the tokens beside the file: signing out must not leave it.
TEST(FileTokenStoreLeftovers, signingOutRemovesEveryCopyOfTheTokens) {
    TempDir dir;
    FileTokenStore store(dir / "session.json");
    runSync(store.save(kStoredTokens));
    // One leftover is marked with this still-running process and one with a process that has
    // ended. clear is expected to remove both, along with the session file.
    plantInterruptedWrite(store.file(), kStoredTokens.serialize(), ::getpid());
    plantInterruptedWrite(store.file(), kStoredTokens.serialize(), endedProcessId());
    runSync(store.clear());
    EXPECT_THAT(test::entryNames(dir.path()), IsEmpty());
}

TEST(FileTokenStoreLeftovers, loadingRemovesWhatAnEndedSaveLeft) {
    TempDir dir;
    FileTokenStore store(dir / "session.json");
    runSync(store.save(kStoredTokens));
    plantInterruptedWrite(store.file(), kStoredTokens.serialize(), endedProcessId());
    // This copy carries the running process's id, so it is expected to survive the load. Only the
    // copy from the ended process is removed.
    const auto live = plantInterruptedWrite(store.file(), kStoredTokens.serialize(), ::getpid());
    EXPECT_TRUE(runSync(store.load()));
    EXPECT_EQ(test::entryNames(dir.path()), (std::vector<std::string>{live.filename().string(), "session.json"}));
}

TEST(FileTokenStoreFullDisk, aSaveThatDoesNotFitFailsWithoutSecretsAndKeepsTheSession) {
    SmallFilesystem disk;
    // The test needs a filesystem it can fill, and is skipped with the reason given when the
    // machine cannot provide one.
    if (!disk.available()) {
        GTEST_SKIP() << disk.unavailableReason();
    }
    FileTokenStore store(disk / "session.json");
    runSync(store.save(kStoredTokens));
    disk.fill();
    CognitoStoredTokens refreshed = kStoredTokens;
    // 6000 bytes make the new file larger than the old one, so it cannot fit once the disk is
    // full. "nnnn" in the failure would mean part of the new token was quoted.
    refreshed.idToken = std::string(6000, 'n');
    const std::string failure = runSyncError(store.save(refreshed));
    EXPECT_THAT(failure, HasSubstr("FileSystemException"));
    EXPECT_THAT(failure, Not(HasSubstr("secret")));
    EXPECT_THAT(failure, Not(HasSubstr("nnnn")));
    const auto loaded = runSync(store.load());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->idToken, kStoredTokens.idToken);
    // Only the filler and the old session remain, so the failed save left no partial copy of the
    // tokens behind.
    EXPECT_EQ(test::entryNames(disk.path()), (std::vector<std::string>{".filler", "session.json"}));
}

namespace {

/// Sets TZ for one test and puts the earlier value back.
class TimeZoneForTest {
public:
    explicit TimeZoneForTest(const char* zone) {
        if (const char* earlier = std::getenv("TZ")) {
            // getenv's pointer may be invalidated by the setenv call just below, so the value is
            // copied into a string first.
            m_earlier = earlier;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts back the earlier value or removes TZ, then calls tzset again so later tests convert
    // times in the zone they started with.
    ~TimeZoneForTest() {
        if (m_earlier) {
            ::setenv("TZ", m_earlier->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // Copying is deleted so exactly one guard restores TZ, once.
    TimeZoneForTest(const TimeZoneForTest&) = delete;
    TimeZoneForTest& operator=(const TimeZoneForTest&) = delete;

private:
    std::optional<std::string> m_earlier;
};

} // namespace

TEST(ServiceClock, readsTheAnswersDateAsUtcWhateverThisComputersTimeZone) {
    // 02:30 on 29 March 2026 does not exist in Stockholm: the clocks go from 02:00 to 03:00.
    const TimeZoneForTest stockholm("Europe/Stockholm");
    struct Case {
        const char* date;
        const char* instant; ///< none: no date
    };
    // The first case falls in the local spring gap and the third in the repeated autumn hour. Both
    // must come out unchanged as UTC. A leap second of 60 is expected to become 59. Any other text
    // that departs from the exact "GMT" form gives no date, including a trailing space.
    const Case cases[] = {
        {"Sun, 29 Mar 2026 02:30:00 GMT", "2026-03-29T02:30:00.000Z"},
        {"Sun, 29 Mar 2026 01:00:00 GMT", "2026-03-29T01:00:00.000Z"},
        {"Sun, 25 Oct 2026 02:30:00 GMT", "2026-10-25T02:30:00.000Z"},
        {"Thu, 31 Dec 2026 23:59:60 GMT", "2026-12-31T23:59:59.000Z"},
        {"Sun, 29 Mar 2026 02:30:00 UTC", nullptr},
        {"Mon, 30 Feb 2026 10:00:00 GMT", nullptr},
        {"Sun, 29 Mar 2026 24:00:00 GMT", nullptr},
        {"Sun, 29 Xyz 2026 02:30:00 GMT", nullptr},
        {"Sun, 29 Mar 2026 2:30:00 GMT ", nullptr},
        {"Sun, 29 Mar 2026 02:30:+0 GMT", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        // The header name is lowercase, and the answer is an error status. The date is expected to
        // be read from failed answers too.
        const auto read = answerDate(HttpResponse{.status = 400, .headers = {{"date", c.date}}});
        EXPECT_EQ(read ? formatIso8601(*read) : "<none>", c.instant ? c.instant : "<none>");
    }
    // An answer without a date header gives no instant.
    EXPECT_FALSE(answerDate(HttpResponse{.status = 400}));
}

// An offset of up to 24 hours either way is learned. Past that, correctTo throws a StateError
// asking to set the computer's clock and keeps the offset it had.
TEST(ServiceClock, learnsAnOffsetUpToADayAndPastItAsksToSetTheComputersClock) {
    using std::chrono::hours;
    struct Case {
        const char* name;
        std::chrono::microseconds serviceAhead;
        bool learned;
    };
    const Case cases[] = {
        {"six hours ahead", hours(6), true},
        {"six hours behind", -hours(6), true},
        {"a day ahead", hours(24), true},
        {"a day and a second ahead", hours(24) + std::chrono::seconds(1), false},
        {"120 years behind", -hours(24 * 365 * 120), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock computer;
        ServiceClock clock(computer);
        // A first correction gives the clock a known one-hour offset, so the failing cases can
        // show it was not replaced.
        clock.correctTo(computer.utcNow() + hours(1));
        if (c.learned) {
            clock.correctTo(computer.utcNow() + c.serviceAhead);
            // The offset equals the new difference, not one hour plus it. Each correction is
            // measured against the computer's clock and replaces the offset rather than adding to
            // it.
            EXPECT_EQ(clock.offset(), c.serviceAhead);
        } else {
            try {
                clock.correctTo(computer.utcNow() + c.serviceAhead);
                ADD_FAILURE() << "learned";
            } catch (const StateError& e) {
                EXPECT_THAT(e.what(), HasSubstr("Set this computer's clock"));
            }
            EXPECT_EQ(clock.offset(), hours(1)) << "the offset known before stays";
        }
    }
}
