#pragma once

#include "cloud/voucher_service.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/shared_run.h"
#include "core/deployment_settings.h"
#include "cloud/aws/cognito_auth_client.h"
#include "platform/http/http_client.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelvara {

class LoggerService;

struct AuthSessionOptions {
    HttpClientFactory httpFactory{};                                  ///< default: the platform client
    std::function<std::shared_ptr<CognitoTokenStore>()> tokenStore{}; ///< default: keychain, else a 0600 file
    Clock* clock{&Clock::system()};
};

/// The one account object of the process: configures the identity client from the deployment's
/// cloud configuration, restores, signs in (with further steps), resets passwords, signs out and
/// holds the account's fields; hands out the ID token and the identity session. Emits `changed`
/// on every change. It may be destroyed while operations wait: each then ends with
/// StateError(kClosed), or without failure if its work was done, and touches nothing of the
/// service; the identity client they use lives on until they end.
class AuthSessionService final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kCloudConfigurationSetting = "cloudConfiguration";
    static constexpr const char* kVoucherGroup = "voucher_customers";
    static constexpr const char* kDefaultLocale = "International";
    static constexpr const char* kBalanceUpdatesLater = "The voucher was redeemed. The balance will update later.";
    static constexpr const char* kSessionNotRemembered =
        "This computer could not remember your sign-in. You stay signed in until Kelvara Desktop closes; "
        "next time, sign in again.";
    static constexpr const char* kClosed = "The account session was closed before the operation ended.";

    AuthSessionService(LoggerService& logger, DeploymentSettings settings, AuthSessionOptions options = {},
                       QObject* parent = nullptr);
    ~AuthSessionService() override;

    VoucherService& voucherService() { return *m_voucherService; }
    LoggerService& logger() { return m_logger; }

    bool initialized() const { return m_initialized; }
    bool signedIn() const { return m_signedIn; }
    /// True while any logged operation runs (they may overlap).
    bool busy() const { return m_running > 0; }
    const std::string& email() const { return m_email; }
    const std::string& companyName() const { return m_companyName; }
    const std::string& locale() const { return m_locale; }
    bool voucherCustomer() const { return m_voucherCustomer; }
    std::optional<std::int64_t> voucherBalance() const { return m_voucherBalance; }
    const std::optional<std::string>& pendingSignInStep() const { return m_pendingSignInStep; }
    const std::optional<std::string>& lastError() const { return m_lastError; }
    /// Why the last operation failed, where the code that failed knew it.
    ErrorReason lastErrorReason() const { return m_lastErrorReason; }
    /// A note about the last operation that succeeded with a caveat; cleared when the next starts.
    const std::optional<std::string>& lastWarning() const { return m_lastWarning; }
    /// Set once the token store could not keep the signed-in session (which still works in this
    /// process); cleared when a sign-in starts.
    const std::optional<std::string>& sessionNotice() const { return m_sessionNotice; }

    /// Configures once and restores a stored session; a second call while the first runs shares it.
    [[nodiscard]] QCoro::Task<> initialize();
    [[nodiscard]] QCoro::Task<> signIn(std::string email, std::string password);
    [[nodiscard]] QCoro::Task<> confirmSignIn(std::string challengeResponse);
    [[nodiscard]] QCoro::Task<> requestPasswordReset(std::string email);
    [[nodiscard]] QCoro::Task<> confirmPasswordReset(std::string email, std::string code, std::string newPassword);
    /// Always ends the session locally, also when the service cannot be reached.
    [[nodiscard]] QCoro::Task<> signOut();
    [[nodiscard]] QCoro::Task<> redeemVoucher(std::string code);
    [[nodiscard]] QCoro::Task<> refreshVoucherBalance();
    /// Takes the remaining tests that another voucher call returned (the report service's
    /// consumption).
    void setVoucherBalance(std::optional<std::int64_t> balance);
    /// The raw ID token of the current session.
    [[nodiscard]] QCoro::Task<std::string> idToken();
    /// The current identity session, without forcing a token refresh.
    [[nodiscard]] QCoro::Task<CognitoAuthSession> credentials();

signals:
    void changed();

private:
    template <typename... Args, typename... Params>
    [[nodiscard]] QCoro::Task<> logged(const char* name, QCoro::Task<> (AuthSessionService::*body)(Params...),
                                       Args... args);
    void beginOperation(const char* name);
    void failOperation(const char* name, std::exception_ptr error);
    void endOperation();

    [[nodiscard]] QCoro::Task<> runInitialize();
    [[nodiscard]] QCoro::Task<> initializeBody();
    [[nodiscard]] QCoro::Task<> signInBody(std::string email, std::string password);
    [[nodiscard]] QCoro::Task<> confirmSignInBody(std::string challengeResponse);
    [[nodiscard]] QCoro::Task<> finishSignInStep(CognitoSignInResult result);
    [[nodiscard]] QCoro::Task<> resetRequestBody(std::string email);
    [[nodiscard]] QCoro::Task<> resetConfirmBody(std::string email, std::string code, std::string newPassword);
    [[nodiscard]] QCoro::Task<> signOutBody();
    [[nodiscard]] QCoro::Task<> redeemBody(std::string code);
    [[nodiscard]] QCoro::Task<> loadUser();
    /// Operations hold their own share across their waits, so the client outlives a closed service.
    std::shared_ptr<CognitoAuthClient> client();
    /// The store whose saves never hold up an operation; their failures become the session notice.
    std::shared_ptr<CognitoTokenStore> savingInBackground(std::shared_ptr<CognitoTokenStore> store);
    void sessionNotRemembered(std::exception_ptr failure);
    /// The signed-in session's user-pool tokens, without asking the identity pool.
    [[nodiscard]] QCoro::Task<CognitoSessionTokens> userPoolTokens();
    /// Ends the account here at once: fields reset, log owner unbound, listeners told.
    void endLocalSession();
    void resetAccountFields();

    LoggerService& m_logger;
    DeploymentSettings m_settings;
    AuthSessionOptions m_options;
    std::unique_ptr<VoucherService> m_voucherService;
    std::shared_ptr<CognitoAuthClient> m_client;
    SharedRun<> m_initializing;

    bool m_initialized{false};
    bool m_signedIn{false};
    int m_running{0};
    std::string m_email;
    std::string m_companyName;
    std::string m_locale{kDefaultLocale};
    bool m_voucherCustomer{false};
    std::optional<std::int64_t> m_voucherBalance;
    std::optional<std::string> m_pendingSignInStep;
    std::optional<std::string> m_lastError;
    ErrorReason m_lastErrorReason{ErrorReason::none};
    std::optional<std::string> m_lastWarning;
    std::optional<std::string> m_sessionNotice;
    /// Counts sign-outs: work that began under an earlier count must not write account fields.
    std::uint64_t m_signOuts{0};
    Lifetime m_lifetime; ///< last, so guards end before any other member
};

/// Attribute names as the account fields read them: a custom attribute without its "custom:"
/// prefix gets it; standard attributes keep their names.
std::string fullAttributeName(const std::string& name);

/// The token store of the account session: the system's secret service when it answers, else a
/// file of mode 0600 in `folder`.
std::shared_ptr<CognitoTokenStore> makeAccountTokenStore(const std::filesystem::path& folder);

} // namespace kelvara
