/*
 * Runs the user-pool sign-in (an SRP password verifier, then any further challenges), keeps the
 * session's tokens in memory and in the token store, refreshes them, and trades the ID token for
 * identity-pool credentials. m_generation goes up with each sign-in start, each completed sign-in
 * and each sign-out. Waits that began under an older generation either drop their results or fail
 * with a sign-in-first error. Stored tokens are loaded lazily, at most once with success. A
 * service-clock offset, learned from the tokens' issue times, decides expiry. Each service call
 * builds a fresh pool client from the HTTP factory.
 */
#include "cloud/aws/cognito_auth_client.h"

#include "cloud/aws/aws_service_error.h"
#include "cloud/aws/cognito_srp.h"
#include "core/async.h"
#include "core/error.h"

namespace kelvara {
namespace {

using Responses = std::vector<std::pair<std::string, std::string>>;

// Challenge answers are built outside the coroutines: g++ 12 miscompiles initializer lists there.
Responses passwordVerifierResponses(const SrpPasswordClaim& claim) {
    // These are the four members of the PASSWORD_VERIFIER answer, all taken from the computed SRP
    // claim.
    return {
        {"USERNAME", claim.userIdForSrp},
        {"PASSWORD_CLAIM_SECRET_BLOCK", claim.secretBlock},
        {"TIMESTAMP", claim.timestamp},
        {"PASSWORD_CLAIM_SIGNATURE", claim.signature},
    };
}

/// The further sign-in steps: the challenge, the answer's key and the step's name for the screen.
struct StepKind {
    const char* challengeName;
    const char* answerKey;
    const char* stepName;
};

constexpr StepKind kStepKinds[] = {
    {"NEW_PASSWORD_REQUIRED", "NEW_PASSWORD", "confirmSignInWithNewPassword"},
    {"SMS_MFA", "SMS_MFA_CODE", "confirmSignInWithSmsMfaCode"},
    {"SOFTWARE_TOKEN_MFA", "SOFTWARE_TOKEN_MFA_CODE", "confirmSignInWithTotpMfaCode"},
    {"EMAIL_OTP", "EMAIL_OTP_CODE", "confirmSignInWithOtpCode"},
    {"CUSTOM_CHALLENGE", "ANSWER", "confirmSignInWithCustomChallenge"},
    {"SELECT_MFA_TYPE", "ANSWER", "continueSignInWithMfaSelection"},
};

// A linear search by exact challenge name; any other name gives null.
const StepKind* stepKind(const std::string& challengeName) {
    for (const auto& kind : kStepKinds) {
        if (challengeName == kind.challengeName) {
            return &kind;
        }
    }
    return nullptr;
}

// An unsupported challenge fails here, before any request is sent. For SMS_MFA the answer goes
// under "SMS_MFA_CODE".
Responses stepResponses(const std::string& challengeName, const std::string& username, std::string answer) {
    const StepKind* kind = stepKind(challengeName);
    if (!kind) {
        throw StateError("The sign-in step " + challengeName + " is not supported by this application.");
    }
    return {{"USERNAME", username}, {kind->answerKey, std::move(answer)}};
}

std::string requireParameter(const CognitoAuthAnswer& answer, const char* name) {
    const auto found = answer.challengeParameters.find(name);
    // A parameter that is present but empty counts as missing.
    if (found == answer.challengeParameters.end() || found->second.empty()) {
        throw FormatError(std::string("The sign-in challenge has no ") + name + ".");
    }
    return found->second;
}

/// The user pool refused an access token as expired although this computer's clock held it
/// valid: the clock is off, or the token was ended elsewhere. A refreshed token may still pass.
bool isExpiredAccessTokenAnswer(const std::exception_ptr& failure) {
    // The failure is rethrown only to inspect its type. Any failure that is not a service error
    // returns false, so the caller rethrows it unchanged; both the type and the message text must
    // match.
    try {
        std::rethrow_exception(failure);
    } catch (const AwsServiceError& error) {
        return error.type() == "NotAuthorizedException" &&
               error.serviceMessage().find("Access Token has expired") != std::string::npos;
    } catch (...) {
        return false;
    }
}

std::exception_ptr tokensMissing() {
    // This carries ErrorReason::sessionUnverified, the same reason the generation checks below
    // use.
    return std::make_exception_ptr(StateError("Please sign in first.", ErrorReason::sessionUnverified));
}

/// When the service issued the tokens: the earlier of the two tokens' "iat", as the service's own
/// client reckons it; none when neither tells.
std::optional<UtcTime> issueTime(const CognitoTokens& tokens) {
    std::optional<UtcTime> issued;
    // With an ID token "iat" of 100 and an access token "iat" of 90, the issue time is 90.
    for (const std::string* token : {&tokens.idToken, &tokens.accessToken}) {
        const auto iat = JwtClaims::decode(*token).issuedAt();
        if (iat && (!issued || *iat < *issued)) {
            issued = iat;
        }
    }
    return issued;
}

/// Built outside the coroutines, which write no braced initialisers.
/// The tokens to keep, held as secrets from here on, with the service clock's offset.
CognitoStoredTokens storedTokens(std::string username, const CognitoTokens& tokens, std::string refreshToken,
                                 const ServiceClock& serviceClock) {
    // The offset is rounded to whole seconds before it is stored with the tokens.
    CognitoStoredTokens stored{
        .username = std::move(username),
        .idToken = tokens.idToken,
        .accessToken = tokens.accessToken,
        .refreshToken = std::move(refreshToken),
        .issuerClockOffset = std::chrono::round<std::chrono::seconds>(serviceClock.offset()),
    };
    stored.hold();
    return stored;
}

CognitoSignInResult signInResult(bool signedIn, std::string nextStep) {
    return CognitoSignInResult{.signedIn = signedIn, .nextStep = std::move(nextStep)};
}

} // namespace

std::string signInStepName(const std::string& challengeName) {
    const StepKind* kind = stepKind(challengeName);
    // Challenges not in the table pass through under their raw name, for example
    // "DEVICE_SRP_AUTH".
    return kind ? kind->stepName : challengeName;
}

// The service clock starts from the process clock and is shared, through a shared_ptr, with every
// session handed out.
CognitoAuthClient::CognitoAuthClient(CloudConfiguration config, HttpClientFactory httpFactory,
                                     std::shared_ptr<CognitoTokenStore> store, Clock& clock)
    : m_config(std::move(config)), m_httpFactory(std::move(httpFactory)), m_store(std::move(store)), m_clock(clock),
      m_serviceClock(std::make_shared<ServiceClock>(clock)) {}

CognitoAuthClient::~CognitoAuthClient() = default;

CognitoUserPoolClient CognitoAuthClient::userPool() {
    // Each call builds a new pool client on whatever the factory returns, so clients are never
    // reused between calls.
    return CognitoUserPoolClient(m_httpFactory(), m_config);
}

CognitoIdentityPoolClient CognitoAuthClient::identityPool() {
    if (m_config.identityPoolId.empty()) {
        throw StateError("The cloud configuration has no identity pool.");
    }
    return CognitoIdentityPoolClient(m_httpFactory(), m_config);
}

CognitoSessionTokens CognitoAuthClient::sessionTokens(const CognitoStoredTokens& tokens) {
    return CognitoSessionTokens{
        .username = tokens.username,
        .idToken = tokens.idToken,
        .accessToken = tokens.accessToken,
        .refreshToken = tokens.refreshToken,
        .idClaims = JwtClaims::decode(tokens.idToken),
        .holds = tokens.holds,
    };
}

void CognitoAuthClient::learnIssuerClock(const CognitoTokens& tokens) {
    // Tokens that carry no "iat" leave the service clock as it was.
    if (const auto issued = issueTime(tokens)) {
        m_serviceClock->correctTo(*issued);
    }
}

QCoro::Task<> CognitoAuthClient::loadStoredTokens() {
    if (m_storeLoaded) {
        co_return;
    }
    // If load throws, m_storeLoaded stays false, so the next caller tries the store again.
    const auto generation = m_generation;
    auto loadTask = m_store->load();
    auto stored = co_await std::move(loadTask);
    // A sign-in or sign-out that ran meanwhile decides the session.
    if (!m_storeLoaded && generation == m_generation) {
        m_tokens = std::move(stored);
        if (m_tokens) {
            // Restores the offset saved with the tokens, so expiry checks use the service's time
            // without asking the service.
            m_serviceClock->correctTo(m_clock.utcNow() + m_tokens->issuerClockOffset);
        }
    }
    m_storeLoaded = true;
}

// Only loading the store can throw out of here. Each token or credential failure is instead
// recorded in the matching part of the returned session.
QCoro::Task<CognitoAuthSession> CognitoAuthClient::fetchSession(bool forceRefresh, bool withCloudCredentials) {
    auto loadStoredTokensTask = loadStoredTokens();
    co_await std::move(loadStoredTokensTask);
    CognitoAuthSession session;
    session.serviceClock = m_serviceClock;
    // With no tokens, signedIn stays false and no service is asked.
    if (!m_tokens) {
        co_return session;
    }
    session.signedIn = true;
    std::optional<CognitoSessionTokens> tokens;
    try {
        auto validTokensTask = validTokens(forceRefresh);
        tokens = co_await std::move(validTokensTask);
    } catch (...) {
        // The same failure goes into all three parts, since none of them can be had without valid
        // tokens.
        session.userPoolTokens = SessionResult<CognitoSessionTokens>::failure(std::current_exception());
        session.identityId = SessionResult<std::string>::failure(std::current_exception());
        session.credentials = SessionResult<AwsCredentials>::failure(std::current_exception());
        co_return session;
    }
    session.userPoolTokens = *tokens;
    // Without a request for cloud credentials, the identity parts carry a "not requested" failure
    // and the identity pool is never called.
    if (!withCloudCredentials) {
        const auto notAsked = std::make_exception_ptr(StateError("The cloud credentials were not requested."));
        session.identityId = SessionResult<std::string>::failure(notAsked);
        session.credentials = SessionResult<AwsCredentials>::failure(notAsked);
        co_return session;
    }
    try {
        auto identityCredentialsTask = identityCredentials(*tokens);
        const auto credentials = co_await std::move(identityCredentialsTask);
        // identityCredentials sets m_identityId before it succeeds, so the dereference here has a
        // value.
        session.identityId = *m_identityId;
        session.credentials = credentials;
    } catch (...) {
        // An identity id learned before the credential call failed is still reported.
        if (m_identityId) {
            session.identityId = *m_identityId;
        } else {
            session.identityId = SessionResult<std::string>::failure(std::current_exception());
        }
        session.credentials = SessionResult<AwsCredentials>::failure(std::current_exception());
    }
    co_return session;
}

QCoro::Task<CognitoSessionTokens> CognitoAuthClient::validTokens(bool forceRefresh) {
    if (!m_tokens) {
        std::rethrow_exception(tokensMissing());
    }
    const auto now = m_serviceClock->now();
    CognitoSessionTokens current = sessionTokens(*m_tokens);
    // The tokens count as expired when either token is within kExpiryMargin of its expiry by the
    // service clock.
    const bool expired = current.idClaims.isExpired(now, kExpiryMargin) ||
                         JwtClaims::decode(current.accessToken).isExpired(now, kExpiryMargin);
    if (!expired && !forceRefresh) {
        co_return current;
    }
    // One refresh at a time: every caller waits for the one in flight.
    auto shared = m_refreshing.join([this, stored = *m_tokens] { return refresh(stored); });
    co_return co_await std::move(shared);
}

QCoro::Task<CognitoSessionTokens> CognitoAuthClient::refresh(CognitoStoredTokens current) {
    const auto generation = m_generation;
    auto pool = userPool();
    auto refreshTokensTask = pool.refreshTokens(current.refreshToken);
    const CognitoTokens fresh = co_await std::move(refreshTokensTask);
    // A sign-in or sign-out during the refresh wins: the fresh tokens are dropped unsaved.
    if (generation != m_generation) {
        throw StateError("Please sign in first.", ErrorReason::sessionUnverified);
    }
    learnIssuerClock(fresh);
    // The service may answer without a new refresh token; the current one is then kept.
    CognitoStoredTokens updated = storedTokens(current.username, fresh,
                                               fresh.refreshToken.empty() ? current.refreshToken : fresh.refreshToken,
                                               *m_serviceClock);
    CognitoSessionTokens tokens = sessionTokens(updated);
    // Memory is updated before the save, so if the save fails the fresh tokens are still in use
    // while every caller sharing the refresh gets the failure.
    m_tokens = updated;
    auto saveTask = m_store->save(std::move(updated));
    co_await std::move(saveTask);
    co_return tokens;
}

QCoro::Task<CognitoSignInResult> CognitoAuthClient::signIn(std::string username, std::string password) {
    // The generation goes up before the first wait, so a refresh or credential fetch in flight
    // drops its answer; any earlier pending step is discarded.
    ++m_generation;
    m_pending.reset();
    // A new SRP client for each sign-in; its public value A travels with the initiate call.
    const CognitoSrpClient srp(m_config.userPoolId);
    auto pool = userPool();
    auto initiateSrpAuthTask = pool.initiateSrpAuth(username, srp.largeAHex());
    const CognitoAuthAnswer challenge = co_await std::move(initiateSrpAuthTask);
    // Only PASSWORD_VERIFIER is accepted as the first challenge.
    if (challenge.challengeName != "PASSWORD_VERIFIER") {
        throw FormatError("The identity service answered the sign-in with '" + challenge.challengeName +
                          "' instead of PASSWORD_VERIFIER.");
    }
    const std::string userId = requireParameter(challenge, "USER_ID_FOR_SRP");
    // A missing challenge parameter fails with a FormatError before the claim is computed.
    const SrpPasswordClaim claim = srp.passwordClaim(userId, password, requireParameter(challenge, "SRP_B"),
                                                     requireParameter(challenge, "SALT"),
                                                     requireParameter(challenge, "SECRET_BLOCK"), m_clock.utcNow());
    // The password is overwritten once the claim is computed, so it does not stay in this frame
    // across the next wait.
    password.assign(password.size(), '\0');
    auto respondToAuthChallengeTask = pool.respondToAuthChallenge("PASSWORD_VERIFIER", passwordVerifierResponses(claim),
                                                                  challenge.session);
    CognitoAuthAnswer answer = co_await std::move(respondToAuthChallengeTask);
    auto finishStepTask = finishStep(std::move(answer), userId);
    co_return co_await std::move(finishStepTask);
}

QCoro::Task<CognitoSignInResult> CognitoAuthClient::confirmSignIn(std::string answer) {
    // There is a step only after a sign-in or confirm returned one.
    if (!m_pending) {
        throw StateError("There is no sign-in step to confirm.");
    }
    // The step is copied, and m_pending is left in place until finishStep replaces or resets it;
    // if the answer is refused, the step stays pending.
    const PendingStep step = *m_pending;
    auto responses = stepResponses(step.challengeName, step.username, std::move(answer));
    auto pool = userPool();
    auto respondToAuthChallengeTask = pool.respondToAuthChallenge(step.challengeName, std::move(responses),
                                                                  step.session);
    CognitoAuthAnswer next = co_await std::move(respondToAuthChallengeTask);
    auto finishStepTask = finishStep(std::move(next), step.username);
    co_return co_await std::move(finishStepTask);
}

QCoro::Task<CognitoSignInResult> CognitoAuthClient::finishStep(CognitoAuthAnswer answer, std::string username) {
    // An answer without tokens is a further step, stored for confirmSignIn. The username comes
    // from USER_ID_FOR_SRP if the answer gives one.
    if (!answer.tokens) {
        const auto userId = answer.challengeParameters.find("USER_ID_FOR_SRP");
        m_pending.emplace();
        m_pending->challengeName = answer.challengeName;
        m_pending->session = answer.session;
        m_pending->username = userId != answer.challengeParameters.end() ? userId->second : username;
        co_return signInResult(false, signInStepName(answer.challengeName));
    }
    learnIssuerClock(*answer.tokens);
    CognitoStoredTokens tokens = storedTokens(username, *answer.tokens, answer.tokens->refreshToken, *m_serviceClock);
    (void)sessionTokens(tokens); // refuses an ID token whose claims cannot be read
    // The generation goes up, and the cached identity and credentials are dropped, only after the
    // new ID token's claims proved readable.
    ++m_generation;
    m_pending.reset();
    m_identityId.reset();
    m_credentials.reset();
    m_tokens = tokens;
    // Marking the store as loaded stops a later lazy load from replacing these tokens with older
    // stored ones.
    m_storeLoaded = true;
    // The session is active in memory before the save, so a failed save throws while the sign-in
    // still holds in this process.
    auto saveTask = m_store->save(std::move(tokens));
    co_await std::move(saveTask);
    co_return signInResult(true, "");
}

QCoro::Task<CognitoSignOutResult> CognitoAuthClient::signOut() {
    // The generation goes up before any wait, so a refresh or credential fetch in flight can no
    // longer write tokens or credentials.
    ++m_generation;
    try {
        auto loadStoredTokensTask = loadStoredTokens();
        co_await std::move(loadStoredTokensTask);
    } catch (...) {
        // An unreadable store still gets wiped below.
    }
    // The refresh token is taken before the reset, so it can still be revoked afterwards.
    const auto refreshToken = m_tokens ? m_tokens->refreshToken : std::string();
    m_tokens.reset();
    m_pending.reset();
    m_identityId.reset();
    m_credentials.reset();
    m_storeLoaded = true;
    std::exception_ptr storeFailure;
    // Both the local clear and the revocation are attempted. A store failure is thrown and wins
    // over a revocation failure, which is only returned in the result.
    try {
        auto clearTask = m_store->clear();
        co_await std::move(clearTask);
    } catch (...) {
        storeFailure = std::current_exception();
    }
    std::exception_ptr revocationFailure;
    if (!refreshToken.empty()) {
        try {
            auto pool = userPool();
            auto revokeTokenTask = pool.revokeToken(refreshToken);
            co_await std::move(revokeTokenTask);
        } catch (...) {
            revocationFailure = std::current_exception();
        }
    }
    if (storeFailure) {
        std::rethrow_exception(storeFailure);
    }
    CognitoSignOutResult result;
    result.failure = revocationFailure;
    co_return result;
}

QCoro::Task<bool> CognitoAuthClient::holdsSession() {
    // The answer comes from memory after at most one successful load of the store.
    auto loadStoredTokensTask = loadStoredTokens();
    co_await std::move(loadStoredTokensTask);
    co_return m_tokens.has_value();
}

QCoro::Task<AwsCredentials> CognitoAuthClient::identityCredentials(CognitoSessionTokens tokens) {
    const auto generation = m_generation;
    // Cached credentials are reused while they have more than kExpiryMargin left by the service
    // clock.
    if (m_credentials && m_serviceClock->now() + kExpiryMargin < m_credentials->expiration) {
        // Returned as a copy: QCoro's co_return moves from a non-const lvalue, which would leave
        // the cache holding empty keys until they expire.
        const AwsCredentials cached = *m_credentials;
        co_return cached;
    }
    auto pool = identityPool();
    // The identity id is fetched once per session; sign-in and sign-out clear it.
    if (!m_identityId) {
        auto getIdTask = pool.getId(tokens.idToken);
        const auto identityId = co_await std::move(getIdTask);
        if (generation != m_generation) {
            throw StateError("Please sign in first.", ErrorReason::sessionUnverified);
        }
        m_identityId = identityId;
    }
    const std::string identityId = *m_identityId;
    auto getCredentialsForIdentityTask = pool.getCredentialsForIdentity(identityId, tokens.idToken);
    const auto credentials = co_await std::move(getCredentialsForIdentityTask);
    // A sign-in or sign-out during the wait discards these credentials instead of caching them for
    // the wrong session.
    if (generation != m_generation) {
        throw StateError("Please sign in first.", ErrorReason::sessionUnverified);
    }
    m_credentials = credentials;
    co_return credentials;
}

QCoro::Task<std::vector<std::pair<std::string, std::string>>> CognitoAuthClient::fetchUserAttributes() {
    auto loadStoredTokensTask = loadStoredTokens();
    co_await std::move(loadStoredTokensTask);
    auto validTokensTask = validTokens(false);
    const CognitoSessionTokens tokens = co_await std::move(validTokensTask);
    auto pool = userPool();
    // settled captures the outcome, so a refusal can be inspected without unwinding.
    auto first = settled(pool.getUser(tokens.accessToken));
    auto answer = co_await std::move(first);
    if (answer) {
        co_return std::move(*answer.value);
    }
    // Only the expired-access-token refusal is retried; validTokens(true) forces a refresh even
    // though this computer's clock holds the token valid.
    if (!isExpiredAccessTokenAnswer(answer.failure)) {
        std::rethrow_exception(answer.failure);
    }
    // Once: a second refusal with fresh tokens is the answer.
    auto freshTokensTask = validTokens(true);
    const CognitoSessionTokens fresh = co_await std::move(freshTokensTask);
    auto getUserTask = pool.getUser(fresh.accessToken);
    co_return co_await std::move(getUserTask);
}

QCoro::Task<> CognitoAuthClient::resetPassword(std::string username) {
    auto pool = userPool();
    auto forgotPasswordTask = pool.forgotPassword(std::move(username));
    co_await std::move(forgotPasswordTask);
}

// The parameters arrive as new password then code, but the pool call takes the code before the new
// password.
QCoro::Task<> CognitoAuthClient::confirmResetPassword(std::string username, std::string newPassword, std::string code) {
    auto pool = userPool();
    auto confirmForgotPasswordTask = pool.confirmForgotPassword(std::move(username), std::move(code),
                                                                std::move(newPassword));
    co_await std::move(confirmForgotPasswordTask);
}

} // namespace kelvara
