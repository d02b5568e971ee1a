#include "cloud/auth_session_service.h"

#include "core/error.h"
#include "core/held_secrets.h"
#include "core/paths.h"
#include "core/text.h"
#include "cloud/aws/aws_service_error.h"
#include "cloud/background_token_store.h"
#include "journal/diagnostic_owner.h"
#include "journal/logger_service.h"

#include <QPointer>

#include <algorithm>
#include <array>

namespace kelvara {
namespace {

std::shared_ptr<CognitoTokenStore> defaultTokenStore(const LoggerService& logger) {
    const auto folder = logger.supportDirectory() ? logger.supportDirectory() : applicationSupportFolder();
    if (!folder) {
        // Without a support folder the session cannot outlive the process.
        return std::make_shared<MemoryTokenStore>();
    }
    return makeAccountTokenStore(*folder);
}

std::string attribute(const std::vector<std::pair<std::string, std::string>>& attributes, const std::string& name) {
    for (const auto& [key, value] : attributes) {
        if (fullAttributeName(key) == name) {
            return value;
        }
    }
    return {};
}

} // namespace

std::string fullAttributeName(const std::string& name) {
    static constexpr std::array<const char*, 21> kStandard{"sub",
                                                           "email",
                                                           "email_verified",
                                                           "phone_number",
                                                           "phone_number_verified",
                                                           "name",
                                                           "given_name",
                                                           "family_name",
                                                           "middle_name",
                                                           "nickname",
                                                           "preferred_username",
                                                           "profile",
                                                           "picture",
                                                           "website",
                                                           "gender",
                                                           "birthdate",
                                                           "zoneinfo",
                                                           "locale",
                                                           "address",
                                                           "updated_at",
                                                           "identities"};
    if (name.starts_with("custom:") || name.starts_with("dev:") ||
        std::find(kStandard.begin(), kStandard.end(), name) != kStandard.end()) {
        return name;
    }
    return "custom:" + name;
}

AuthSessionService::AuthSessionService(LoggerService& logger, DeploymentSettings settings, AuthSessionOptions options,
                                       QObject* parent)
    : QObject(parent), m_logger(logger), m_settings(std::move(settings)), m_options(std::move(options)) {
    if (!m_options.httpFactory) {
        m_options.httpFactory = makeHttpClientFactory();
    }
    if (!m_options.tokenStore) {
        m_options.tokenStore = [&logger] { return defaultTokenStore(logger); };
    }
    m_voucherService = std::make_unique<VoucherService>(m_settings, m_options.httpFactory);
}

AuthSessionService::~AuthSessionService() = default;

// ---- the logged operation ----

void AuthSessionService::beginOperation(const char* name) {
    ++m_running;
    m_lastError.reset();
    m_lastErrorReason = ErrorReason::none;
    m_lastWarning.reset();
    emit changed();
    m_logger.logger().i(std::string(name) + " started");
}

void AuthSessionService::failOperation(const char* name, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const AwsServiceError& e) {
        m_logger.logger().w(std::string(name) + " failed", std::nullopt, error);
        m_lastError = e.message();
    } catch (...) {
        // No stack trace is kept for C++ exceptions; the error's text form stands in.
        m_logger.logger().e(std::string(name) + " failed", error);
        m_lastError = errorText(error);
    }
    m_lastErrorReason = errorRecord(error).reason;
}

void AuthSessionService::endOperation() {
    --m_running;
    emit changed();
}

template <typename... Args, typename... Params>
QCoro::Task<> AuthSessionService::logged(const char* name, QCoro::Task<> (AuthSessionService::*body)(Params...),
                                         Args... args) {
    const auto guard = m_lifetime.guard();
    // The body starts only after "started" is logged: tasks run eagerly from their creation.
    beginOperation(name);
    try {
        auto bodyTask = (this->*body)(std::move(args)...);
        co_await std::move(bodyTask);
    } catch (...) {
        if (!guard) {
            throw StateError(kClosed);
        }
        failOperation(name, std::current_exception());
        endOperation();
        throw;
    }
    if (!guard) {
        co_return; // it ended as the session closed: nothing is left to record it in
    }
    m_logger.logger().i(std::string(name) + " completed");
    endOperation();
}

// ---- operations ----

std::shared_ptr<CognitoAuthClient> AuthSessionService::client() {
    if (!m_client) {
        const auto config = CloudConfiguration::fromJson(m_settings.requireObject(kCloudConfigurationSetting));
        m_client = std::make_shared<CognitoAuthClient>(config, m_options.httpFactory,
                                                       savingInBackground(m_options.tokenStore()), *m_options.clock);
    }
    return m_client;
}

std::shared_ptr<CognitoTokenStore> AuthSessionService::savingInBackground(std::shared_ptr<CognitoTokenStore> store) {
    const QPointer<AuthSessionService> self(this);
    return std::make_shared<BackgroundTokenStore>(
        std::move(store),
        [self](std::exception_ptr failure) {
            if (self) {
                self->sessionNotRemembered(std::move(failure));
            }
        },
        BackgroundTokenStore::kLimit, *m_options.clock);
}

void AuthSessionService::sessionNotRemembered(std::exception_ptr failure) {
    // The store's failure names its file or the secret service, never the tokens.
    m_logger.logger().w("auth.session could not be remembered", std::nullopt, failure);
    if (!m_sessionNotice) {
        m_sessionNotice = kSessionNotRemembered;
        emit changed();
    }
}

QCoro::Task<> AuthSessionService::initialize() {
    if (m_initialized && !m_initializing.running()) {
        co_return;
    }
    // The root view and the sign-in screen may both ask at start: they share one run.
    auto shared = m_initializing.join([this] { return runInitialize(); });
    co_await std::move(shared);
}

QCoro::Task<> AuthSessionService::runInitialize() {
    auto loggedTask = logged("auth.initialize", &AuthSessionService::initializeBody);
    co_await std::move(loggedTask);
}

QCoro::Task<> AuthSessionService::initializeBody() {
    const auto guard = m_lifetime.guard();
    const auto identity = client();
    m_initialized = true;
    auto fetchSessionTask = identity->fetchSession();
    const CognitoAuthSession session = co_await std::move(fetchSessionTask);
    guard.require(kClosed);
    if (session.signedIn) {
        auto loadUserTask = loadUser();
        co_await std::move(loadUserTask);
    }
}

QCoro::Task<> AuthSessionService::loadUser() {
    const auto guard = m_lifetime.guard();
    const std::uint64_t signOuts = m_signOuts;
    const auto identity = client();
    auto fetchUserAttributesTask = identity->fetchUserAttributes();
    const auto attributes = co_await std::move(fetchUserAttributesTask);
    guard.require(kClosed);
    const std::string email = attribute(attributes, "email");
    if (email.empty()) {
        throw StateError("The account has no email attribute.");
    }
    auto userPoolTokensTask = userPoolTokens();
    const CognitoSessionTokens tokens = co_await std::move(userPoolTokensTask);
    guard.require(kClosed);
    if (signOuts != m_signOuts) {
        // Signed out while loading: the account's fields stay empty.
        co_return;
    }
    m_email = email;
    m_companyName = attribute(attributes, "custom:company");
    const auto locale = attribute(attributes, "locale");
    m_locale = locale.empty() ? kDefaultLocale : locale;
    const auto groups = tokens.idClaims.groups();
    m_voucherCustomer = std::find(groups.begin(), groups.end(), kVoucherGroup) != groups.end();
    m_signedIn = true;
    m_pendingSignInStep.reset();
    DiagnosticOwner owner;
    owner.ownerEmail = m_email;
    owner.companyName = m_companyName;
    owner.locale = m_locale;
    m_logger.bindOwner(std::move(owner));
    emit changed();
    try {
        auto refreshVoucherBalanceTask = refreshVoucherBalance();
        co_await std::move(refreshVoucherBalanceTask);
    } catch (...) {
        // The balance is shown when known; a failed refresh must not undo the sign-in.
    }
}

QCoro::Task<> AuthSessionService::signIn(std::string email, std::string password) {
    // Held for the whole step, so the failure it may log masks the password too.
    const HeldSecret typedPassword(password);
    auto loggedTask = logged("auth.sign_in", &AuthSessionService::signInBody, std::move(email), std::move(password));
    co_await std::move(loggedTask);
}

QCoro::Task<> AuthSessionService::signInBody(std::string email, std::string password) {
    const auto guard = m_lifetime.guard();
    const auto identity = client();
    // A new sign-in replaces the account: should it fail, nobody stays signed in on the old one.
    endLocalSession();
    m_sessionNotice.reset();
    auto holdsSessionTask = identity->holdsSession();
    const bool holdsSession = co_await std::move(holdsSessionTask);
    guard.require(kClosed);
    if (holdsSession) {
        auto signOutTask = identity->signOut();
        const auto ended = co_await std::move(signOutTask);
        guard.require(kClosed);
        if (ended.failure) {
            m_logger.logger().w("auth.sign_in previous session sign-out failed", std::nullopt, ended.failure);
        }
    }
    auto signInTask = identity->signIn(trimmed(email), std::move(password));
    const CognitoSignInResult result = co_await std::move(signInTask);
    guard.require(kClosed);
    auto finishSignInStepTask = finishSignInStep(result);
    co_await std::move(finishSignInStepTask);
}

QCoro::Task<> AuthSessionService::confirmSignIn(std::string challengeResponse) {
    // A new password, when the service asks for one.
    const HeldSecret answer(challengeResponse);
    auto loggedTask = logged("auth.confirm_sign_in", &AuthSessionService::confirmSignInBody,
                             std::move(challengeResponse));
    co_await std::move(loggedTask);
}

QCoro::Task<> AuthSessionService::confirmSignInBody(std::string challengeResponse) {
    const auto guard = m_lifetime.guard();
    m_sessionNotice.reset();
    const auto identity = client();
    auto confirmSignInTask = identity->confirmSignIn(std::move(challengeResponse));
    const CognitoSignInResult result = co_await std::move(confirmSignInTask);
    guard.require(kClosed);
    auto finishSignInStepTask = finishSignInStep(result);
    co_await std::move(finishSignInStepTask);
}

QCoro::Task<> AuthSessionService::finishSignInStep(CognitoSignInResult result) {
    if (result.signedIn) {
        m_pendingSignInStep.reset();
        auto loadUserTask = loadUser();
        co_await std::move(loadUserTask);
    } else {
        m_pendingSignInStep = result.nextStep;
    }
}

QCoro::Task<> AuthSessionService::requestPasswordReset(std::string email) {
    auto loggedTask = logged("auth.password_reset_request", &AuthSessionService::resetRequestBody, std::move(email));
    co_await std::move(loggedTask);
}

QCoro::Task<> AuthSessionService::resetRequestBody(std::string email) {
    const auto identity = client();
    auto resetPasswordTask = identity->resetPassword(trimmed(email));
    co_await std::move(resetPasswordTask);
}

QCoro::Task<> AuthSessionService::confirmPasswordReset(std::string email, std::string code, std::string newPassword) {
    const HeldSecret typedPassword(newPassword);
    auto loggedTask = logged("auth.password_reset_confirm", &AuthSessionService::resetConfirmBody, std::move(email),
                             std::move(code), std::move(newPassword));
    co_await std::move(loggedTask);
}

QCoro::Task<> AuthSessionService::resetConfirmBody(std::string email, std::string code, std::string newPassword) {
    const auto identity = client();
    auto confirmResetPasswordTask = identity->confirmResetPassword(trimmed(email), std::move(newPassword),
                                                                   std::move(code));
    co_await std::move(confirmResetPasswordTask);
}

QCoro::Task<> AuthSessionService::signOut() {
    auto loggedTask = logged("auth.sign_out", &AuthSessionService::signOutBody);
    co_await std::move(loggedTask);
}

QCoro::Task<> AuthSessionService::signOutBody() {
    // The local session ends first and whatever happens: an offline computer must not stay signed in.
    const auto guard = m_lifetime.guard();
    endLocalSession();
    if (!m_client) {
        co_return;
    }
    const auto identity = m_client;
    auto signOutTask = identity->signOut();
    const CognitoSignOutResult result = co_await std::move(signOutTask);
    guard.require(kClosed);
    if (result.failure) {
        m_logger.logger().w("auth.sign_out remote sign-out failed", std::nullopt, result.failure);
    }
}

void AuthSessionService::endLocalSession() {
    ++m_signOuts;
    resetAccountFields();
    m_logger.bindOwner(std::nullopt);
    emit changed();
}

void AuthSessionService::resetAccountFields() {
    m_signedIn = false;
    m_companyName.clear();
    m_email.clear();
    m_locale = kDefaultLocale;
    m_pendingSignInStep.reset();
    m_voucherCustomer = false;
    m_voucherBalance.reset();
}

QCoro::Task<> AuthSessionService::redeemVoucher(std::string code) {
    auto loggedTask = logged("account.redeem_voucher", &AuthSessionService::redeemBody, std::move(code));
    co_await std::move(loggedTask);
}

QCoro::Task<> AuthSessionService::redeemBody(std::string code) {
    const auto guard = m_lifetime.guard();
    const std::uint64_t signOuts = m_signOuts;
    auto idTokenTask = idToken();
    const std::string token = co_await std::move(idTokenTask);
    guard.require(kClosed);
    auto redeemTask = m_voucherService->redeem(std::move(code), token);
    const auto remaining = co_await std::move(redeemTask);
    guard.require(kClosed);
    if (signOuts != m_signOuts) {
        co_return;
    }
    m_voucherBalance = remaining;
    emit changed();
    // The service adds the account to the voucher group on redemption; only a fresh ID token
    // carries the new group claim. The voucher is spent whatever happens from here on: a failed
    // refresh leaves the group and the balance to catch up later, and the redemption is done.
    std::exception_ptr refreshFailure;
    try {
        const auto identity = client();
        auto fetchSessionTask = identity->fetchSession(true);
        const CognitoAuthSession refreshed = co_await std::move(fetchSessionTask);
        (void)refreshed.userPoolTokens.value();
        guard.require(kClosed);
        auto loadUserTask = loadUser();
        co_await std::move(loadUserTask);
    } catch (...) {
        refreshFailure = std::current_exception();
    }
    guard.require(kClosed);
    if (refreshFailure) {
        m_logger.logger().w("account.redeem_voucher token refresh failed", std::nullopt, refreshFailure);
        m_lastWarning = kBalanceUpdatesLater;
    }
}

QCoro::Task<> AuthSessionService::refreshVoucherBalance() {
    if (!m_voucherCustomer) {
        co_return;
    }
    const auto guard = m_lifetime.guard();
    const std::uint64_t signOuts = m_signOuts;
    auto idTokenTask = idToken();
    const std::string token = co_await std::move(idTokenTask);
    guard.require(kClosed);
    auto balanceTask = m_voucherService->balance(token);
    const auto balance = co_await std::move(balanceTask);
    guard.require(kClosed);
    if (signOuts != m_signOuts) {
        co_return;
    }
    m_voucherBalance = balance;
    emit changed();
}

void AuthSessionService::setVoucherBalance(std::optional<std::int64_t> balance) {
    m_voucherBalance = balance;
    emit changed();
}

QCoro::Task<CognitoAuthSession> AuthSessionService::credentials() {
    if (!m_client) {
        throw StateError("Please sign in first.", ErrorReason::sessionUnverified);
    }
    const auto identity = m_client;
    auto fetchSessionTask = identity->fetchSession(false);
    CognitoAuthSession session = co_await std::move(fetchSessionTask);
    if (!session.signedIn) {
        throw StateError("Please sign in first.", ErrorReason::sessionUnverified);
    }
    co_return session;
}

QCoro::Task<std::string> AuthSessionService::idToken() {
    auto userPoolTokensTask = userPoolTokens();
    const CognitoSessionTokens tokens = co_await std::move(userPoolTokensTask);
    co_return tokens.idToken;
}

QCoro::Task<CognitoSessionTokens> AuthSessionService::userPoolTokens() {
    if (!m_client) {
        throw StateError("Please sign in first.", ErrorReason::sessionUnverified);
    }
    // The token alone needs no cloud credentials: a slow identity pool must not hold up the
    // voucher, report and authorization requests that only carry the token.
    const auto identity = m_client;
    auto fetchSessionTask = identity->fetchSession(false, false);
    const CognitoAuthSession session = co_await std::move(fetchSessionTask);
    if (!session.signedIn) {
        throw StateError("Please sign in first.", ErrorReason::sessionUnverified);
    }
    co_return session.userPoolTokens.value();
}

} // namespace kelvara
