#pragma once

#include "core/clock.h"
#include "core/shared_run.h"
#include "cloud/aws/cloud_configuration.h"
#include "cloud/aws/cognito_identity_pool_client.h"
#include "cloud/aws/cognito_token_store.h"
#include "cloud/aws/cognito_user_pool_client.h"
#include "cloud/aws/jwt_claims.h"
#include "cloud/aws/service_clock.h"
#include "platform/http/http_client.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kelvara {

/// A value or the failure that took its place; `value()` rethrows the failure.
template <typename T>
class SessionResult {
public:
    SessionResult()
        : m_state(std::make_exception_ptr(StateError("Please sign in first.", ErrorReason::sessionUnverified))) {}
    SessionResult(T value) : m_state(std::move(value)) {}
    static SessionResult failure(std::exception_ptr error) {
        SessionResult result;
        result.m_state = std::move(error);
        return result;
    }

    bool ok() const { return std::holds_alternative<T>(m_state); }
    const T& value() const {
        if (!ok()) {
            std::rethrow_exception(std::get<std::exception_ptr>(m_state));
        }
        return std::get<T>(m_state);
    }
    std::exception_ptr error() const { return ok() ? nullptr : std::get<std::exception_ptr>(m_state); }

private:
    std::variant<T, std::exception_ptr> m_state;
};

/// The user-pool tokens of the session with the ID token's claims.
struct CognitoSessionTokens {
    std::string username;
    std::string idToken;
    std::string accessToken;
    std::string refreshToken;
    JwtClaims idClaims;
    std::vector<HeldSecret> holds{}; ///< the tokens, masked in every log while a copy lives
};

/// The identity session: signed-in state, user-pool tokens, identity id and temporary credentials.
struct CognitoAuthSession {
    bool signedIn{false};
    SessionResult<CognitoSessionTokens> userPoolTokens{};
    SessionResult<std::string> identityId{};
    SessionResult<AwsCredentials> credentials{};
    /// The identity client's service time, which requests signed with the credentials use and
    /// correct; never null in a session that the client gave.
    std::shared_ptr<ServiceClock> serviceClock{};
};

/// The outcome of a sign-in step: signed in, or the name of the next step the service asks for
/// ("confirmSignInWithNewPassword", "confirmSignInWithSmsMfaCode", …).
struct CognitoSignInResult {
    bool signedIn{false};
    std::string nextStep{};
};

/// The outcome of a sign-out, which always ends the session in memory: the failure of the remote
/// revocation, or none.
struct CognitoSignOutResult {
    std::exception_ptr failure{};
};

/// The identity client of the application: password-verifier sign-in with further steps, token
/// storage and refresh, the identity pool's credentials, password reset and sign-out. One per
/// process, kept for its life.
///
/// Its operations use the client across their waits and do not keep it alive: whoever owns it
/// must keep it until every operation started on it has ended (the account session and each of
/// its operations hold a share).
class CognitoAuthClient {
public:
    /// Tokens and credentials count as expired this long before their expiry, so a request that
    /// starts with them does not fail half-way.
    static constexpr std::chrono::seconds kExpiryMargin{60};
    // Expiry is judged in service time (`ServiceClock`), which tokens teach as they arrive (their
    // issue time against this computer's clock, kept with them for the next run) and a refusal of
    // a signed request corrects: a computer whose clock is off neither refreshes valid tokens on
    // every call nor keeps using expired ones.

    CognitoAuthClient(CloudConfiguration config, HttpClientFactory httpFactory,
                      std::shared_ptr<CognitoTokenStore> store, Clock& clock = Clock::system());
    ~CognitoAuthClient();
    CognitoAuthClient(const CognitoAuthClient&) = delete;
    CognitoAuthClient& operator=(const CognitoAuthClient&) = delete;

    const CloudConfiguration& configuration() const { return m_config; }

    /// The current session; tokens are refreshed only when expired, or when `forceRefresh`.
    /// Without `withCloudCredentials` the identity pool is not asked (callers that need only the
    /// user-pool tokens must not wait on it).
    [[nodiscard]] QCoro::Task<CognitoAuthSession> fetchSession(bool forceRefresh = false,
                                                               bool withCloudCredentials = true);
    [[nodiscard]] QCoro::Task<CognitoSignInResult> signIn(std::string username, std::string password);
    /// Answers the pending step: a new password, a code or a challenge answer.
    [[nodiscard]] QCoro::Task<CognitoSignInResult> confirmSignIn(std::string answer);
    /// Always signs out in memory and wipes the store; then revokes the refresh token at the
    /// service. A failed revocation is returned; a store that could not be wiped is raised (after
    /// the revocation was tried), because the session would come back at the next start.
    [[nodiscard]] QCoro::Task<CognitoSignOutResult> signOut();
    /// True when tokens are held (in memory or in the store), whether or not they still work.
    [[nodiscard]] QCoro::Task<bool> holdsSession();
    /// The signed-in user's attributes. When the service calls the access token expired although
    /// the clock here does not, the tokens are refreshed once and the call is repeated once.
    [[nodiscard]] QCoro::Task<std::vector<std::pair<std::string, std::string>>> fetchUserAttributes();
    [[nodiscard]] QCoro::Task<> resetPassword(std::string username);
    [[nodiscard]] QCoro::Task<> confirmResetPassword(std::string username, std::string newPassword, std::string code);

    /// True while a sign-in waits for an answer to a further step.
    bool hasPendingStep() const { return m_pending.has_value(); }

private:
    struct PendingStep {
        std::string challengeName;
        std::string session;
        std::string username;
    };

    [[nodiscard]] QCoro::Task<> loadStoredTokens();
    [[nodiscard]] QCoro::Task<CognitoSessionTokens> validTokens(bool forceRefresh);
    [[nodiscard]] QCoro::Task<CognitoSessionTokens> refresh(CognitoStoredTokens current);
    [[nodiscard]] QCoro::Task<CognitoSignInResult> finishStep(CognitoAuthAnswer answer, std::string username);
    [[nodiscard]] QCoro::Task<AwsCredentials> identityCredentials(CognitoSessionTokens tokens);
    CognitoUserPoolClient userPool();
    CognitoIdentityPoolClient identityPool();
    static CognitoSessionTokens sessionTokens(const CognitoStoredTokens& tokens);
    /// Corrects the service clock to the tokens' issue time, as they have just arrived; a time
    /// further than kMaxClockOffset off is the StateError that asks to set this computer's clock.
    void learnIssuerClock(const CognitoTokens& tokens);

    CloudConfiguration m_config;
    HttpClientFactory m_httpFactory;
    std::shared_ptr<CognitoTokenStore> m_store;
    Clock& m_clock;
    std::shared_ptr<ServiceClock> m_serviceClock;
    bool m_storeLoaded{false};
    std::optional<CognitoStoredTokens> m_tokens;
    std::optional<PendingStep> m_pending;
    SharedRun<CognitoSessionTokens> m_refreshing;
    std::optional<std::string> m_identityId;
    std::optional<AwsCredentials> m_credentials;
    /// Bumped by every sign-in and sign-out, so a refresh that finishes afterwards is dropped.
    std::uint64_t m_generation{0};
};

/// The step name for a challenge of the user pool.
std::string signInStepName(const std::string& challengeName);

} // namespace kelvara
