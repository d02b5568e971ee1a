/*
 * Tests for CognitoAuthClient, run against an in-process local identity service that it reaches
 * over HTTPS. Each test builds a fresh IdentityFixture and drives the client through runSync. It
 * then checks what the service recorded: raw requests, decoded JSON bodies per operation and call
 * counts. The service's failNext injects error answers for chosen operations. Its ManualClock is
 * advanced by hand so token and credential expiry can be reached without waiting, and one test
 * gives the client a separate clock to skew it against the service.
 */
#include "cloud/aws/aws_service_error.h"
#include "cloud/aws/cognito_auth_client.h"
#include "localcloud/local_identity_service.h"
#include "platform/loopback_server_certificate.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

// The one pool user added by every fixture; tests sign in with these unless they check a refusal.
constexpr const char* kPoolUserEmail = "tech@workshop.test";
// Sign-in tests assert this exact text never appears in any request body.
constexpr const char* kPoolUserPassword = "Correct Horse 9!";

// Members initialise in declaration order, which matters here: identity needs clock, and http
// needs identity's server so it can trust that server's certificate. Without that extra CA, the
// client's TLS connections to the loopback server would not be trusted.
struct IdentityFixture {
    ManualClock clock;
    localcloud::LocalIdentityService identity{loopbackServerCertificate(), clock};
    std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
    HttpClientFactory http = makeHttpClientFactory({.extraCaCertificatesPem = {identity.server().certificatePem()}});

    // The group and attributes set here are what later tests read back, for example custom:company
    // = Garage through fetchUserAttributes.
    IdentityFixture() {
        identity.addUser({.email = kPoolUserEmail,
                          .password = kPoolUserPassword,
                          .groups = Json::array({"voucher_customers"}),
                          .attributes = {{"email", kPoolUserEmail}, {"custom:company", "Garage"}}});
    }

    // An empty tokens pointer falls back to the fixture's shared memory store, so clients made
    // without an argument all see the same tokens. Passing a store, as the file-store test does,
    // isolates it. The configuration is the local service's own JSON, so endpoints and pool ids
    // match it.
    std::unique_ptr<CognitoAuthClient> client(std::shared_ptr<CognitoTokenStore> tokens = {}) {
        return std::make_unique<CognitoAuthClient>(CloudConfiguration::fromJson(identity.cloudConfiguration()), http,
                                                   tokens ? tokens : store, clock);
    }
};

// Returns the AwsServiceError type thrown by call, or a sentinel string when call returns
// normally, so EXPECT_EQ fails with a readable value. Any other exception escapes to the test.
std::string serviceType(const std::function<void()>& call) {
    try {
        call();
    } catch (const AwsServiceError& e) {
        return e.type();
    }
    return "<no service error>";
}

} // namespace

// SRP sign-in takes exactly two requests: InitiateAuth, then one challenge answer. The client
// proves the password without sending it, then stores the resulting tokens.
TEST(CognitoSignIn, provesThePasswordInTheServicesWireFormat) {
    IdentityFixture f;
    auto client = f.client();
    const auto result = runSync(client->signIn(kPoolUserEmail, kPoolUserPassword));
    EXPECT_TRUE(result.signedIn);
    EXPECT_EQ(result.nextStep, "");

    const auto& requests = f.identity.server().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/");
    EXPECT_EQ(requests[0].header("content-type"), "application/x-amz-json-1.1");
    EXPECT_EQ(requests[0].header("x-amz-target"), "AWSCognitoIdentityProviderService.InitiateAuth");
    EXPECT_EQ(requests[1].header("x-amz-target"), "AWSCognitoIdentityProviderService.RespondToAuthChallenge");
    const auto initiate = f.identity.bodies("InitiateAuth").at(0);
    EXPECT_EQ(initiate["AuthFlow"], "USER_SRP_AUTH");
    EXPECT_EQ(initiate["AuthParameters"]["USERNAME"], kPoolUserEmail);
    const auto answer = f.identity.bodies("RespondToAuthChallenge").at(0);
    // The challenge answer names the user by the service-assigned userId, not the email that was
    // typed.
    EXPECT_EQ(answer["ChallengeResponses"]["USERNAME"], f.identity.user(kPoolUserEmail)->userId);
    // The first SRP answer carries no Session field.
    EXPECT_FALSE(answer.contains("Session"));
    // Checked over every request, both bodies, so neither the initiate step nor the proof may
    // carry the password.
    for (const auto& request : requests) {
        EXPECT_THAT(request.body.toStdString(), testing::Not(HasSubstr(kPoolUserPassword)));
    }

    const auto session = runSync(client->fetchSession());
    EXPECT_TRUE(session.signedIn);
    EXPECT_EQ(session.userPoolTokens.value().idClaims.stringClaim("email"), kPoolUserEmail);
    EXPECT_TRUE(runSync(f.store->load()));
}

// A near-miss password and an unknown user both get NotAuthorizedException, and neither attempt
// leaves a stored session.
TEST(CognitoSignIn, aWrongPasswordIsRefusedByTheVerifier) {
    IdentityFixture f;
    auto client = f.client();
    EXPECT_EQ(serviceType([&] { runSync(client->signIn(kPoolUserEmail, "Correct Horse 9")); }),
              "NotAuthorizedException");
    EXPECT_EQ(serviceType([&] { runSync(client->signIn("nobody@workshop.test", kPoolUserPassword)); }),
              "NotAuthorizedException");
    EXPECT_FALSE(runSync(client->fetchSession()).signedIn);
}

TEST(CognitoSignIn, everySaltShapeSignsIn) {
    // Salts whose encoding needs the extra 00 byte, odd-length hex, a leading zero nibble and a
    // negative value: each breaks a client that pads or reads them differently.
    for (const char* salt : {"f1e2d3c4b5a697887766554433221100", "3e783c0a", "abc", "-a89067c1d2e3f4", "1"}) {
        SCOPED_TRACE(salt);
        IdentityFixture f;
        // The salt is changed on the stored user before the client exists, so the client's first
        // challenge already carries the odd form.
        f.identity.user(kPoolUserEmail)->saltHex = salt;
        auto client = f.client();
        EXPECT_TRUE(runSync(client->signIn(kPoolUserEmail, kPoolUserPassword)).signedIn);
    }
}

// A user flagged for a new password gets a nextStep instead of tokens. A refused new password
// keeps the step pending so it can be retried.
TEST(CognitoSignIn, aNewPasswordStepCarriesItsSessionAndMayBeRetried) {
    IdentityFixture f;
    f.identity.user(kPoolUserEmail)->newPasswordRequired = true;
    auto client = f.client();
    const auto first = runSync(client->signIn(kPoolUserEmail, kPoolUserPassword));
    EXPECT_FALSE(first.signedIn);
    EXPECT_EQ(first.nextStep, "confirmSignInWithNewPassword");
    EXPECT_FALSE(runSync(client->fetchSession()).signedIn);

    // "short" is refused by the service's password policy, yet the pending step and its session
    // must survive.
    EXPECT_EQ(serviceType([&] { runSync(client->confirmSignIn("short")); }), "InvalidPasswordException");
    EXPECT_TRUE(client->hasPendingStep());
    EXPECT_TRUE(runSync(client->confirmSignIn("A much longer one")).signedIn);
    const auto answers = f.identity.bodies("RespondToAuthChallenge");
    // Three answers: the SRP proof, the refused "short" and the accepted password; the third must
    // still carry the session.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2]["ChallengeName"], "NEW_PASSWORD_REQUIRED");
    EXPECT_TRUE(answers[2]["Session"].is_string());
    EXPECT_EQ(answers[2]["ChallengeResponses"]["NEW_PASSWORD"], "A much longer one");
    EXPECT_FALSE(client->hasPendingStep());
    // Once the step completes, nothing is pending, so a further confirmSignIn fails locally with
    // this message.
    EXPECT_THAT(runSyncError(client->confirmSignIn("again")), HasSubstr("no sign-in step"));
}

TEST(CognitoSession, refreshesOnlyExpiredTokensOnceForAllCallers) {
    IdentityFixture f;
    auto client = f.client();
    runSync(client->signIn(kPoolUserEmail, kPoolUserPassword));
    const auto before = runSync(client->fetchSession()).userPoolTokens.value().idToken;
    EXPECT_EQ(f.identity.calls("InitiateAuth"), 1);

    // Moves the clock one second past the point where the expiry margin begins. The tokens are
    // therefore treated as expired while the service would still accept them.
    f.clock.advance(3600s - CognitoAuthClient::kExpiryMargin + 1s);
    // Both fetches are started before either is run. The second must join the first one's refresh,
    // so InitiateAuth rises by one, not two.
    auto a = client->fetchSession();
    auto b = client->fetchSession();
    const auto first = runSync(std::move(a));
    const auto second = runSync(std::move(b));
    EXPECT_EQ(f.identity.calls("InitiateAuth"), 2);
    EXPECT_NE(first.userPoolTokens.value().idToken, before);
    EXPECT_EQ(first.userPoolTokens.value().idToken, second.userPoolTokens.value().idToken);
    EXPECT_EQ(f.identity.bodies("InitiateAuth").at(1)["AuthFlow"], "REFRESH_TOKEN_AUTH");
    // The refresh answer has no refresh token; the stored one stays.
    EXPECT_EQ(runSync(f.store->load())->refreshToken, first.userPoolTokens.value().refreshToken);

    (void)runSync(client->fetchSession(true));
    EXPECT_EQ(f.identity.calls("InitiateAuth"), 3);
}

// A refused refresh does not sign the user out. The session stays signedIn, but its userPoolTokens
// holds the error, and value() rethrows it as the service's error type; credentials fail too.
TEST(CognitoSession, aRevokedRefreshTokenLeavesTheTokensAnErrorResult) {
    IdentityFixture f;
    auto client = f.client();
    runSync(client->signIn(kPoolUserEmail, kPoolUserPassword));
    f.identity.failNext("InitiateAuth", 400, "NotAuthorizedException", "Refresh Token has been revoked");
    const auto session = runSync(client->fetchSession(true));
    EXPECT_TRUE(session.signedIn);
    EXPECT_FALSE(session.userPoolTokens.ok());
    EXPECT_EQ(serviceType([&] { (void)session.userPoolTokens.value(); }), "NotAuthorizedException");
    EXPECT_FALSE(session.credentials.ok());
}

// Two FileTokenStore objects on the same path stand in for two process runs. The second client
// must restore the tokens from the file alone and use them for GetUser.
TEST(CognitoSession, restoresTheStoredSessionInANewProcess) {
    IdentityFixture f;
    TempDir dir;
    auto file = std::make_shared<FileTokenStore>(dir / "session.json");
    runSync(f.client(file)->signIn(kPoolUserEmail, kPoolUserPassword));
    auto restarted = f.client(std::make_shared<FileTokenStore>(dir / "session.json"));
    const auto session = runSync(restarted->fetchSession());
    EXPECT_TRUE(session.signedIn);
    EXPECT_TRUE(session.userPoolTokens.ok());
    const auto attributes = runSync(restarted->fetchUserAttributes());
    EXPECT_THAT(attributes, testing::Contains(std::pair<std::string, std::string>("custom:company", "Garage")));
}

// A GetUser call is retried only after a NotAuthorizedException whose message says the access
// token expired. Then the tokens are refreshed once and the call repeated once. The last two cases
// show that neither the type nor the message alone triggers it.
TEST(CognitoSession, anAccessTokenThatTheServiceCallsExpiredIsRefreshedAndTheCallRepeatedOnce) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> refusals; ///< GetUser answers before a real one
        int refreshes;
        int getUserCalls;
        const char* passedOn; ///< the service message that reaches the caller; none: the attributes
    };
    const Case cases[] = {
        {"expired once", {{"NotAuthorizedException", "Access Token has expired"}}, 1, 2, nullptr},
        {"expired again after the refresh",
         {{"NotAuthorizedException", "Access Token has expired"},
          {"NotAuthorizedException", "Access Token has expired"}},
         1,
         2,
         "Access Token has expired"},
        {"another refusal", {{"NotAuthorizedException", "User does not exist."}}, 0, 1, "User does not exist."},
        {"another service failure",
         {{"InternalErrorException", "Access Token has expired"}},
         0,
         1,
         "Access Token has expired"},
    };
    // Case "expired again after the refresh": two refusals, one refresh, two GetUser calls; the
    // second refusal reaches the caller because there is no second retry.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdentityFixture f;
        auto client = f.client();
        runSync(client->signIn(kPoolUserEmail, kPoolUserPassword));
        const int refreshesBefore = f.identity.calls("InitiateAuth");
        // Each queued failure answers one GetUser call in order; calls after the queue empties
        // succeed.
        for (const auto& [type, message] : c.refusals) {
            f.identity.failNext("GetUser", 400, type, message);
        }
        auto fetching = client->fetchUserAttributes();
        if (c.passedOn) {
            EXPECT_THAT(runSyncError(std::move(fetching)), HasSubstr(c.passedOn));
        } else {
            EXPECT_THAT(runSync(std::move(fetching)),
                        testing::Contains(std::pair<std::string, std::string>("custom:company", "Garage")));
        }
        // Differences from refreshesBefore, because sign-in itself already made InitiateAuth
        // calls.
        EXPECT_EQ(f.identity.calls("InitiateAuth") - refreshesBefore, c.refreshes);
        EXPECT_EQ(f.identity.calls("GetUser"), c.getUserCalls);
    }
}

// The signing client is discarded. Each later client is new and must find the tokens in the shared
// memory store, so loading must not consume them.
TEST(CognitoSession, aMemoryStoreKeepsItsTokensForEveryClientThatLoadsThem) {
    IdentityFixture f;
    runSync(f.client()->signIn(kPoolUserEmail, kPoolUserPassword));
    for (int client = 1; client <= 2; ++client) {
        SCOPED_TRACE(client);
        const auto session = runSync(f.client()->fetchSession(false, false));
        ASSERT_TRUE(session.signedIn);
        ASSERT_TRUE(session.userPoolTokens.ok());
        EXPECT_FALSE(session.userPoolTokens.value().idToken.empty());
    }
}

TEST(CognitoSession, cachesIdentityPoolCredentialsUntilTheyExpire) {
    IdentityFixture f;
    auto client = f.client();
    runSync(client->signIn(kPoolUserEmail, kPoolUserPassword));
    const auto session = runSync(client->fetchSession());
    ASSERT_TRUE(session.credentials.ok());
    EXPECT_THAT(session.identityId.value(), testing::StartsWith("eu-north-1:"));
    // The expiry is the service's current time cut to whole seconds plus one hour; e.g. a time
    // ending in .700 seconds drops the .700 before the 3600s are added.
    EXPECT_EQ(session.credentials.value().expiration,
              f.clock.utcNow() - (f.clock.utcNow().time_since_epoch() % 1s) + 3600s);
    // The login key joins the region's user-pool provider name with the pool id.
    EXPECT_EQ(f.identity.bodies("GetId").at(0)["Logins"].begin().key(),
              std::string("cognito-idp.eu-north-1.amazonaws.com/") + localcloud::LocalIdentityService::kUserPoolId);

    // Every caller within the lifetime gets the whole cached credentials, not only the first.
    const AwsCredentials& issued = session.credentials.value();
    // Calls 2 and 3 must be served from the cache with every credential field intact, not a
    // partial copy.
    for (int call = 2; call <= 3; ++call) {
        SCOPED_TRACE(call);
        const auto cached = runSync(client->fetchSession());
        ASSERT_TRUE(cached.credentials.ok());
        EXPECT_EQ(cached.credentials.value().accessKeyId, issued.accessKeyId);
        EXPECT_EQ(cached.credentials.value().secretAccessKey, issued.secretAccessKey);
        EXPECT_EQ(cached.credentials.value().sessionToken, issued.sessionToken);
        EXPECT_FALSE(issued.accessKeyId.empty());
    }
    EXPECT_EQ(f.identity.calls("GetCredentialsForIdentity"), 1);
    // One hour later the credentials have expired and are fetched again. GetId stays at one call,
    // so the identity id is kept.
    f.clock.advance(3600s);
    EXPECT_TRUE(runSync(client->fetchSession()).credentials.ok());
    EXPECT_EQ(f.identity.calls("GetCredentialsForIdentity"), 2);
    EXPECT_EQ(f.identity.calls("GetId"), 1);

    // A credential failure leaves the user-pool tokens usable; only credentials carries the error.
    f.identity.failNext("GetCredentialsForIdentity", 400, "NotAuthorizedException", "Logins don't match.");
    f.clock.advance(3600s);
    const auto failed = runSync(client->fetchSession());
    EXPECT_TRUE(failed.userPoolTokens.ok());
    EXPECT_FALSE(failed.credentials.ok());
}

// Signing out clears the store and the client's session whether or not RevokeToken succeeds. A
// revocation failure is reported in result.failure instead of being thrown.
TEST(CognitoSignOut, wipesLocallyEvenWhenRevocationFails) {
    for (const bool revocationFails : {false, true}) {
        SCOPED_TRACE(revocationFails);
        IdentityFixture f;
        auto client = f.client();
        runSync(client->signIn(kPoolUserEmail, kPoolUserPassword));
        const auto refreshToken = runSync(f.store->load())->refreshToken;
        if (revocationFails) {
            f.identity.failNext("RevokeToken", 503, "InternalErrorException", "Try again.");
        }
        const auto result = runSync(client->signOut());
        EXPECT_EQ(static_cast<bool>(result.failure), revocationFails);
        EXPECT_EQ(f.identity.isRevoked(refreshToken), !revocationFails);
        EXPECT_FALSE(runSync(f.store->load()));
        EXPECT_FALSE(runSync(client->fetchSession()).signedIn);
        EXPECT_EQ(f.identity.bodies("RevokeToken").at(0)["ClientId"], localcloud::LocalIdentityService::kAppClientId);
    }
}

// "000000" is a wrong code here and gets CodeMismatchException. The real code comes from the
// service, and after the reset only the new password signs in.
TEST(CognitoPasswordReset, confirmsWithTheMailedCode) {
    IdentityFixture f;
    auto client = f.client();
    runSync(client->resetPassword(kPoolUserEmail));
    EXPECT_EQ(serviceType([&] { runSync(client->confirmResetPassword(kPoolUserEmail, "Brand new pass", "000000")); }),
              "CodeMismatchException");
    runSync(client->confirmResetPassword(kPoolUserEmail, "Brand new pass", f.identity.lastResetCode()));
    EXPECT_EQ(serviceType([&] { runSync(client->signIn(kPoolUserEmail, kPoolUserPassword)); }),
              "NotAuthorizedException");
    EXPECT_TRUE(runSync(client->signIn(kPoolUserEmail, "Brand new pass")).signedIn);
}

// The client runs on its own clock, computer, which is set off from the service's clock. Case "two
// hours ahead": valid tokens look expired, one refresh teaches the service's time, and the
// credentials stay valid on it, so no new credential fetch.
TEST(CognitoSession, expiryIsJudgedInTheServiceTimeThatArrivingTokensTeachAndARefusalCorrects) {
    struct Case {
        const char* name;
        std::chrono::seconds computerAhead; ///< after the sign-in, as a clock that jumped
        bool refreshedSince;                ///< tokens arrived once with the clock off
        std::chrono::seconds passes;        ///< time that passes then, on both clocks
        bool restarted;                     ///< the next run restores the stored tokens
        bool refusalCorrects;               ///< a refusal of a signed request told the service's time
        int refreshes;                      ///< over two sessions
        int credentialFetches;              ///< over the same two
    };
    const Case cases[] = {
        // Valid tokens looked expired: the fresh ones tell the service's time, and the credentials
        // stay valid on it.
        {"two hours ahead", 7200s, false, 0s, false, false, 1, 0},
        // Expired on the service's clock 10 minutes ago: refreshed at once, then never again.
        {"two hours behind, 10 minutes past the expiry", -7200s, true, 4200s, false, false, 1, 1},
        {"the same in the next run", -7200s, true, 4200s, true, false, 1, 1},
        // No token arrived since the clock jumped: only a refusal tells.
        {"two hours behind, past the expiry, after a refusal", -7200s, false, 3600s, false, true, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdentityFixture f;
        // Passes only into makeClient, so the service keeps f.clock and the two clocks can
        // disagree.
        ManualClock computer;
        const auto makeClient = [&] {
            return std::make_unique<CognitoAuthClient>(CloudConfiguration::fromJson(f.identity.cloudConfiguration()),
                                                       f.http, f.store, computer);
        };
        auto client = makeClient();
        runSync(client->signIn(kPoolUserEmail, kPoolUserPassword));
        ASSERT_TRUE(runSync(client->fetchSession()).credentials.ok());
        // Applied after the first fetchSession, so the sign-in tokens and credentials were issued
        // while both clocks agreed.
        computer.setUtcOffset(c.computerAhead);
        if (c.refreshedSince) {
            ASSERT_TRUE(runSync(client->fetchSession(true)).userPoolTokens.ok());
        }
        // Both clocks advance by the same amount, so only the offset set above separates them.
        f.clock.advance(c.passes);
        computer.advance(c.passes);
        if (c.restarted) {
            // The new client reuses f.store, so what it knows must come from the stored tokens.
            client = makeClient();
        }
        if (c.refusalCorrects) {
            // Sets the session's service clock to the service's true time, as a refused signed
            // request would.
            runSync(client->fetchSession(false, false)).serviceClock->correctTo(f.clock.utcNow());
        }

        const int refreshesBefore = f.identity.calls("InitiateAuth");
        const int credentialsBefore = f.identity.calls("GetCredentialsForIdentity");
        // A second session proves the first left tokens and credentials that are not refreshed or
        // fetched again.
        for (int session = 0; session < 2; ++session) {
            const auto current = runSync(client->fetchSession());
            EXPECT_TRUE(current.credentials.ok());
            const auto expiry = current.userPoolTokens.value().idClaims.expiry();
            ASSERT_TRUE(expiry);
            EXPECT_GT(*expiry, f.clock.utcNow()) << "a token expired at the service is never handed out";
        }
        // E.g. case "two hours behind, 10 minutes past the expiry": 4200s is one hour plus ten
        // minutes after the forced refresh, so one refresh and one credential fetch are expected.
        EXPECT_EQ(f.identity.calls("InitiateAuth") - refreshesBefore, c.refreshes);
        EXPECT_EQ(f.identity.calls("GetCredentialsForIdentity") - credentialsBefore, c.credentialFetches);
    }
}
