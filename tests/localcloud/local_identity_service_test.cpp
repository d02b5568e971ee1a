#include "cloud/aws/cognito_srp.h"
#include "cloud/aws/cognito_user_pool_client.h"
#include "localcloud/local_identity_service.h"
#include "localcloud/unsigned_jwt.h"
#include "platform/loopback_server_certificate.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPoolUserEmail = "tech@workshop.test";
constexpr const char* kPoolUserPassword = "Correct Horse 9!";
constexpr const char* kWrongPassword = "NotAuthorizedException: Incorrect username or password.";

/// The user pool driven step by step with the client's own parts, so that each answer can be
/// bent the way a faulty or hostile client would.
struct PoolFixture {
    ManualClock clock;
    localcloud::LocalIdentityService identity{loopbackServerCertificate(), clock};
    CloudConfiguration config = CloudConfiguration::fromJson(identity.cloudConfiguration());
    std::shared_ptr<HttpClient> http = makeHttpClientFactory(
        {.extraCaCertificatesPem = {identity.server().certificatePem()}})();
    CognitoUserPoolClient pool{http, config};

    struct Started {
        CognitoSrpClient srp;
        CognitoAuthAnswer challenge;
    };

    PoolFixture() {
        identity.addUser(
            {.email = kPoolUserEmail, .password = kPoolUserPassword, .attributes = {{"email", kPoolUserEmail}}});
    }

    Started start(const std::string& username = kPoolUserEmail) {
        CognitoSrpClient srp(config.userPoolId);
        auto challenge = runSync(pool.initiateSrpAuth(username, srp.largeAHex()));
        return {std::move(srp), std::move(challenge)};
    }

    /// The PASSWORD_VERIFIER answer signed at `signedAt`, or, when given, for the TIMESTAMP text
    /// `timestamp`, with a signature that is right for it.
    std::vector<std::pair<std::string, std::string>> claim(const Started& started, UtcTime signedAt,
                                                           std::optional<std::string> timestamp = {}) {
        const auto& p = started.challenge.challengeParameters;
        auto claim = started.srp.passwordClaim(p.at("USER_ID_FOR_SRP"), kPoolUserPassword, p.at("SRP_B"), p.at("SALT"),
                                               p.at("SECRET_BLOCK"), signedAt);
        if (timestamp) {
            const auto key = started.srp.passwordAuthenticationKey(p.at("USER_ID_FOR_SRP"), kPoolUserPassword,
                                                                   p.at("SRP_B"), p.at("SALT"));
            claim.timestamp = *timestamp;
            claim.signature = cognito_srp::passwordClaimSignature(
                key, cognito_srp::poolName(config.userPoolId), claim.userIdForSrp,
                QByteArray::fromBase64(QByteArray::fromStdString(claim.secretBlock)), claim.timestamp);
        }
        return {{"USERNAME", claim.userIdForSrp},
                {"PASSWORD_CLAIM_SECRET_BLOCK", claim.secretBlock},
                {"TIMESTAMP", claim.timestamp},
                {"PASSWORD_CLAIM_SIGNATURE", claim.signature}};
    }

    QCoro::Task<CognitoAuthAnswer> answer(std::vector<std::pair<std::string, std::string>> responses) {
        return pool.respondToAuthChallenge("PASSWORD_VERIFIER", std::move(responses), "");
    }
};

std::int64_t epochSeconds(UtcTime time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

} // namespace

TEST(LocalIdentitySignIn, theProofMustBeSignedNowWithARealDate) {
    // Thursday 1 January 2026, 00:16:40 on the fixture's clock.
    struct Case {
        const char* name;
        std::chrono::seconds offset;
        std::optional<std::string> timestamp;
        const char* error; ///< empty: signed in
    };
    const Case cases[] = {
        {"signed now", 0s, {}, ""},
        {"signed four minutes ago", -4min, {}, ""},
        {"signed three days ago", -72h, {}, kWrongPassword},
        {"signed three days ahead", 72h, {}, kWrongPassword},
        {"a wrong weekday", 0s, "Fri Jan 1 00:16:40 UTC 2026",
         "InvalidParameterException: TIMESTAMP format is invalid."},
        {"a day the month lacks", 0s, "Mon Feb 30 00:16:40 UTC 2026",
         "InvalidParameterException: TIMESTAMP format is invalid."},
        {"a padded day", 0s, "Thu Jan 01 00:16:40 UTC 2026", "InvalidParameterException: TIMESTAMP format is invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PoolFixture f;
        const auto started = f.start();
        auto responses = f.claim(started, f.clock.utcNow() + c.offset, c.timestamp);
        if (*c.error) {
            EXPECT_EQ(runSyncError(f.answer(std::move(responses))), c.error);
            continue;
        }
        const auto answer = runSync(f.answer(std::move(responses)));
        ASSERT_TRUE(answer.tokens);
        // Issued tokens say when they were issued: the reference client refuses a session without it.
        for (const auto& token : {answer.tokens->idToken, answer.tokens->accessToken}) {
            EXPECT_EQ(localcloud::unsignedJwtClaims(token)["iat"], epochSeconds(f.clock.utcNow()));
        }
    }
}

TEST(LocalIdentitySignIn, interleavedSignInsOfOneAccountBothSucceedAndNoAnswerCountsTwice) {
    PoolFixture f;
    const auto first = f.start();
    const auto second = f.start();
    const auto firstAnswer = f.claim(first, f.clock.utcNow());
    EXPECT_TRUE(runSync(f.answer(f.claim(second, f.clock.utcNow()))).tokens);
    EXPECT_TRUE(runSync(f.answer(firstAnswer)).tokens);
    EXPECT_EQ(runSyncError(f.answer(firstAnswer)), kWrongPassword);

    // An exchange of one account does not sign in another.
    f.identity.addUser({.email = "other@workshop.test", .password = kPoolUserPassword});
    const auto other = f.start("other@workshop.test");
    auto stolen = f.claim(f.start(), f.clock.utcNow());
    stolen[0].second = other.challenge.challengeParameters.at("USER_ID_FOR_SRP");
    EXPECT_EQ(runSyncError(f.answer(std::move(stolen))), kWrongPassword);
}

TEST(LocalIdentitySignIn, refusesWhatTheAppClientDoesNotAllowAndHidesWhichAccountsExist) {
    PoolFixture f;
    AwsJsonClient rpc(f.http, f.config.userPoolEndpoint, "AWSCognitoIdentityProviderService");
    const auto initiate = [&](const char* flow) {
        return rpc.call("InitiateAuth",
                        Json{{"AuthFlow", flow},
                             {"ClientId", f.config.appClientId},
                             {"AuthParameters", {{"USERNAME", kPoolUserEmail}, {"PASSWORD", kPoolUserPassword}}}});
    };
    EXPECT_EQ(runSyncError(initiate("USER_PASSWORD_AUTH")),
              "InvalidParameterException: USER_PASSWORD_AUTH flow not enabled for this client");
    EXPECT_THAT(runSyncError(initiate("PASSWORD_PLEASE")), testing::StartsWith("InvalidParameterException: "));
    EXPECT_EQ(f.identity.calls("InitiateAuth"), 2);

    CognitoSrpClient srp(f.config.userPoolId);
    EXPECT_EQ(runSyncError(f.pool.initiateSrpAuth("nobody@workshop.test", srp.largeAHex())), kWrongPassword);
}
