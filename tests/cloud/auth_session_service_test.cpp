/*
 * Drives AuthSessionService against a local fake of the identity service that also answers the
 * voucher API under /dev, with a manual clock and an in-memory token store. Each test builds an
 * AccountFixture, usually signs in through initialize() then signIn(), and checks the service's
 * public state, the requests the fake saw and the lines written to the logger. HeldTokenStore
 * holds each token save until the test answers it, and HeldAnswers holds the HTTP answer of chosen
 * requests, so tests can sign out, sign in again or destroy the service while an operation is in
 * flight.
 */
#include "cloud/auth_session_service.h"
#include "cloud/background_token_store.h"
#include "core/deferred.h"
#include "journal/logger_service.h"
#include "localcloud/local_identity_service.h"
#include "platform/loopback_server_certificate.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;
using testing::Contains;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr const char* kEmail = "tech@workshop.test";
constexpr const char* kPassword = " pass word 9 "; // blanks belong to the password

/// The identity fake with the voucher API beside it, a test logger and the service.
struct AccountFixture {
    // The same clock is given to the fake and to the service, so time moves only through
    // advance().
    ManualClock clock;
    localcloud::LocalIdentityService identity{loopbackServerCertificate(), clock};
    LoggerService logger;
    std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
    // Served by the balance route; tests replace it with text or null to check parsing, and a
    // redemption sets it to 10.
    Json balance = 7;
    std::unique_ptr<AuthSessionService> account;
    // Counts the service's changed signals, so tests can show that an operation which does nothing
    // emits none.
    int notifications = 0;

    // By default the user is in voucher_customers and has email and custom:company attributes;
    // nullptr as groups gives a user with no group.
    explicit AccountFixture(Json groups = Json::array({"voucher_customers"}),
                            std::vector<std::pair<std::string, std::string>> attributes = {
                                {"email", kEmail}, {"custom:company", "Garage Nord"}}) {
        identity.addUser(
            {.email = kEmail, .password = kPassword, .groups = std::move(groups), .attributes = std::move(attributes)});
        // Paths the fake does not handle itself go to voucherAnswer; tests replace this route to
        // fail or intercept voucher requests.
        identity.setOtherRoutes([this](const localcloud::HttpRequestSeen& request) { return voucherAnswer(request); });
        account = makeAccount(store);
    }

    HttpClientFactory http() const {
        return makeHttpClientFactory({.extraCaCertificatesPem = {identity.server().certificatePem()}});
    }

    // Without settings the service uses the fake's cloud configuration and a voucher base URL
    // under /dev, without a factory it uses http(). The store callback hands out the same shared
    // store each time, so a second service on it sees the first one's saved session, as the
    // restart tests rely on.
    std::unique_ptr<AuthSessionService> makeAccount(std::shared_ptr<CognitoTokenStore> tokens,
                                                    std::optional<Json> settings = {},
                                                    HttpClientFactory httpFactory = {}) {
        auto service = std::make_unique<AuthSessionService>(
            logger,
            DeploymentSettings::fromJson(settings.value_or(Json{
                {"cloudConfiguration", identity.cloudConfiguration()},
                {"voucherApiBaseUrl", identity.server().origin() + "/dev"},
            })),
            AuthSessionOptions{
                .httpFactory = httpFactory ? std::move(httpFactory) : http(),
                .tokenStore = [tokens] { return tokens; },
                .clock = &clock,
            });
        QObject::connect(service.get(), &AuthSessionService::changed, [this] { ++notifications; });
        return service;
    }

    localcloud::HttpReply voucherAnswer(const localcloud::HttpRequestSeen& request) {
        // The group changes only at the fake, so the service sees the new customer state only
        // through a refreshed token.
        if (request.path == "/dev/voucher/redeem") {
            // Redemption adds the account to the voucher group at the identity service.
            identity.setGroups(kEmail, "voucher_customers");
            balance = 10;
            return localcloud::HttpReply::json(200, R"({"remainingTests":10})");
        }
        if (request.path == "/dev/voucher/balance") {
            return localcloud::HttpReply::json(200, dumpCompact(Json{{"remainingTests", balance}}));
        }
        return localcloud::HttpReply::json(404, "{}");
    }

    void signIn(const std::string& email = kEmail, const std::string& password = kPassword) {
        runSync(account->initialize());
        runSync(account->signIn(email, password));
    }

    // Voucher requests are the ones under /dev/; identity calls are counted separately through
    // calls().
    std::vector<localcloud::HttpRequestSeen> voucherRequests() const {
        std::vector<localcloud::HttpRequestSeen> result;
        for (const auto& request : identity.server().requests()) {
            if (request.path.starts_with("/dev/")) {
                result.push_back(request);
            }
        }
        return result;
    }

    std::string log() const { return logger.recentContext(); }
    // Counts recent lines containing the text, so tests check level and event together, e.g. "[W]
    // auth.sign_in failed".
    int logLines(const std::string& text) const {
        int count = 0;
        for (const auto& line : logger.recentLines()) {
            count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }
};

/// A token store whose saves answer only when the test says so, as a secret service behind its own
/// dialog does; loads and clears answer at once from what it holds.
class HeldTokenStore final : public CognitoTokenStore {
public:
    QCoro::Task<std::optional<CognitoStoredTokens>> load() override { co_return m_tokens; }
    // The tokens are recorded at once, but held() changes only after the test answers this save;
    // answers are indexed in the order the saves began.
    QCoro::Task<> save(CognitoStoredTokens tokens) override {
        m_saved.push_back(tokens);
        Deferred<> answer;
        m_answers.push_back(answer);
        co_await answer;
        m_tokens = std::move(tokens);
    }
    QCoro::Task<> clear() override {
        ++m_clears;
        m_tokens.reset();
        co_return;
    }

    void answerSave(std::size_t index) { m_answers.at(index).resolve(); }
    // Rejects the save's wait with a file-system error, as a store that cannot write would.
    void failSave(std::size_t index) {
        m_answers.at(index).reject(std::make_exception_ptr(
            FileSystemError("Cannot write the account's session", "/home/tech/.local/share/account/session.json")));
    }
    const std::vector<CognitoStoredTokens>& saved() const { return m_saved; }
    const std::optional<CognitoStoredTokens>& held() const { return m_tokens; }
    int clears() const { return m_clears; }

private:
    std::optional<CognitoStoredTokens> m_tokens;
    std::vector<CognitoStoredTokens> m_saved;
    std::vector<Deferred<>> m_answers;
    int m_clears = 0;
};

/// Relays requests to the real client; once `target` is set, the answer of a request whose URL or
/// headers contain it arrives only when the test releases it.
class HeldAnswers {
public:
    // An empty target holds nothing, as matches shows.
    void hold(std::string target) { m_state->target = std::move(target); }
    bool holding() const { return !m_state->gates.empty(); }
    void release() {
        for (auto& gate : m_state->gates) {
            gate.resolve();
        }
    }

    // Every wrapped client shares one State, so hold and release reach requests from any client
    // the service creates, and the State outlives the service.
    HttpClientFactory wrap(HttpClientFactory inner) const {
        return [state = m_state, inner = std::move(inner)]() -> std::shared_ptr<HttpClient> {
            return std::make_shared<Client>(inner(), state);
        };
    }

private:
    struct State {
        std::string target;
        std::vector<Deferred<>> gates;
    };

    class Client final : public HttpClient {
    public:
        Client(std::shared_ptr<HttpClient> inner, std::shared_ptr<State> state)
            : m_inner(std::move(inner)), m_state(std::move(state)) {}
        QCoro::Task<HttpResponse> send(HttpRequest request) override {
            return relay(m_inner, m_state, std::move(request));
        }
        void close() override { m_inner->close(); }

    private:
        // A request is held when the target occurs in its URL or in any header value; identity
        // operations are chosen by header text such as .GetUser, voucher calls by URL.
        static bool matches(const State& state, const HttpRequest& request) {
            if (state.target.empty()) {
                return false;
            }
            const auto contains = [&](const std::string& text) { return text.find(state.target) != std::string::npos; };
            return contains(request.url) || std::any_of(request.headers.begin(), request.headers.end(),
                                                        [&](const auto& header) { return contains(header.second); });
        }
        // Takes the client and state by value, so the coroutine keeps both alive even when the
        // Client or the service is destroyed while held. The request is matched before it is moved
        // into send, and the gate is added only after the answer has fully arrived, so holding()
        // being true means an answer is waiting on the test.
        static QCoro::Task<HttpResponse> relay(std::shared_ptr<HttpClient> inner, std::shared_ptr<State> state,
                                               HttpRequest request) {
            const bool held = matches(*state, request);
            auto sending = inner->send(std::move(request));
            HttpResponse response = co_await std::move(sending);
            if (held) {
                Deferred<> gate;
                state->gates.push_back(gate);
                co_await gate;
            }
            co_return response;
        }

        std::shared_ptr<HttpClient> m_inner;
        std::shared_ptr<State> m_state;
    };

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace

// The email is sent with its surrounding blanks and tab trimmed, the password with its own blanks
// intact.
TEST(AuthSession, signsInWithTheTrimmedEmailAndTheExactPassword) {
    AccountFixture f;
    f.signIn("  tech@workshop.test \t", kPassword);
    const auto& a = *f.account;
    EXPECT_TRUE(a.signedIn());
    EXPECT_FALSE(a.busy());
    EXPECT_EQ(a.email(), kEmail);
    EXPECT_EQ(a.companyName(), "Garage Nord");
    // The user has no locale attribute, so the locale falls back to International.
    EXPECT_EQ(a.locale(), "International");
    EXPECT_TRUE(a.voucherCustomer());
    EXPECT_EQ(a.voucherBalance(), 7);
    EXPECT_EQ(a.pendingSignInStep(), std::nullopt);
    EXPECT_EQ(a.lastError(), std::nullopt);
    EXPECT_EQ(f.identity.bodies("InitiateAuth").at(0)["AuthParameters"]["USERNAME"], kEmail);
    // A successful sign-in binds the logger to the account's email, company and locale.
    ASSERT_TRUE(f.logger.owner());
    EXPECT_EQ(f.logger.owner()->ownerEmail, kEmail);
    EXPECT_EQ(f.logger.owner()->companyName, "Garage Nord");
    EXPECT_EQ(f.logger.owner()->locale, "International");
    // The account's lines after the binding; the start of the operation went to the anonymous scope.
    EXPECT_EQ(f.logLines("[I] auth.sign_in completed"), 1);

    const auto token = runSync(f.account->idToken());
    EXPECT_THAT(token, testing::StartsWith("ey"));
    const auto session = runSync(f.account->credentials());
    EXPECT_TRUE(session.credentials.ok());
    // The balance request carries the id token as its authorization header, unchanged.
    EXPECT_EQ(f.voucherRequests().at(0).header("authorization"), token);
}

// Failures the identity service reports come back as "Type: message", are logged as warnings and
// never include the password.
TEST(AuthSession, identityFailuresAreWarningsWithTheServiceMessage) {
    AccountFixture f;
    runSync(f.account->initialize());
    const auto error = runSyncError(f.account->signIn(kEmail, "wrong password"));
    EXPECT_EQ(error, "NotAuthorizedException: Incorrect username or password.");
    EXPECT_EQ(f.account->lastError(), "NotAuthorizedException: Incorrect username or password.");
    EXPECT_FALSE(f.account->busy());
    EXPECT_FALSE(f.account->signedIn());
    EXPECT_EQ(f.logLines("[I] auth.sign_in started"), 1);
    EXPECT_EQ(f.logLines("[W] auth.sign_in failed"), 1);
    EXPECT_THAT(f.log(), Not(HasSubstr("wrong password")));
    EXPECT_THAT(f.log(), Not(HasSubstr("auth.sign_in completed")));
}

// The user lacks an email attribute, so sign-in fails locally as a Bad state error logged at [E]
// level and no log owner is bound.
TEST(AuthSession, otherFailuresAreErrorsWithTheirFullText) {
    AccountFixture f(Json::array({"voucher_customers"}), {{"custom:company", "Garage Nord"}});
    runSync(f.account->initialize());
    EXPECT_EQ(runSyncError(f.account->signIn(kEmail, kPassword)), "Bad state: The account has no email attribute.");
    EXPECT_EQ(f.account->lastError(), "Bad state: The account has no email attribute.");
    EXPECT_EQ(f.logLines("[E] auth.sign_in failed"), 1);
    EXPECT_FALSE(f.account->signedIn());
    EXPECT_FALSE(f.logger.owner());
    EXPECT_FALSE(f.account->busy());
}

// Group names match exactly, whether the claim is one comma-separated text or a list; only voucher
// customers get a balance request.
TEST(AuthSession, voucherCustomerComesFromTheGroupClaim) {
    struct Case {
        const char* name;
        Json groups;
        bool customer;
    };
    const Case cases[] = {
        {"two names in one text", "a, voucher_customers", true},
        {"a list", Json::array({"fleet", "voucher_customers"}), true},
        {"a longer name", "voucher_customers_x", false},
        {"no group", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountFixture f(c.groups);
        f.signIn();
        EXPECT_EQ(f.account->voucherCustomer(), c.customer);
        EXPECT_EQ(f.account->voucherBalance(), c.customer ? std::optional<std::int64_t>(7) : std::nullopt);
        EXPECT_EQ(f.voucherRequests().size(), c.customer ? 1u : 0u);
    }
}

// A numeric text counts as the number; null leaves the balance unset.
TEST(AuthSession, theBalanceAcceptsANumberOrItsText) {
    for (const Json& balance : {Json(7), Json("7"), Json(nullptr)}) {
        SCOPED_TRACE(balance.dump());
        AccountFixture f;
        f.balance = balance;
        f.signIn();
        EXPECT_EQ(f.account->voucherBalance(), balance.is_null() ? std::nullopt : std::optional<std::int64_t>(7));
    }
}

// Every voucher route answers 401: sign-in still completes without a balance, while an explicit
// refresh reports the HTTP status.
TEST(AuthSession, aFailedBalanceRefreshDoesNotUndoTheSignIn) {
    AccountFixture f;
    f.identity.setOtherRoutes(
        [](const localcloud::HttpRequestSeen&) { return localcloud::HttpReply::json(401, "{}"); });
    f.signIn();
    EXPECT_TRUE(f.account->signedIn());
    EXPECT_EQ(f.account->voucherBalance(), std::nullopt);
    EXPECT_EQ(runSyncError(f.account->refreshVoucherBalance()), "ClientException: Voucher service returned HTTP 401");
}

// A 503 on RevokeToken is only a warning; local state, log owner and stored tokens are reset
// either way.
TEST(AuthSession, signOutResetsEveryFieldEvenWhenTheServiceIsUnreachable) {
    for (const bool revocationFails : {false, true}) {
        SCOPED_TRACE(revocationFails);
        AccountFixture f;
        f.signIn();
        ASSERT_TRUE(f.account->signedIn());
        if (revocationFails) {
            f.identity.failNext("RevokeToken", 503, "InternalErrorException", "Service unavailable.");
        }
        runSync(f.account->signOut());
        const auto& a = *f.account;
        EXPECT_FALSE(a.signedIn());
        EXPECT_EQ(a.email(), "");
        EXPECT_EQ(a.companyName(), "");
        EXPECT_EQ(a.locale(), "International");
        EXPECT_FALSE(a.voucherCustomer());
        EXPECT_EQ(a.voucherBalance(), std::nullopt);
        EXPECT_EQ(a.pendingSignInStep(), std::nullopt);
        EXPECT_EQ(a.lastError(), std::nullopt);
        EXPECT_FALSE(a.busy());
        EXPECT_FALSE(f.logger.owner());
        EXPECT_FALSE(runSync(f.store->load()));
        EXPECT_EQ(f.logLines("[W] auth.sign_out remote sign-out failed"), revocationFails ? 1 : 0);
        EXPECT_EQ(f.logLines("[I] auth.sign_out completed"), 1);
        EXPECT_EQ(runSyncError(f.account->idToken()), "Bad state: Please sign in first.");

        // The next start finds no session.
        auto restarted = f.makeAccount(f.store);
        runSync(restarted->initialize());
        EXPECT_FALSE(restarted->signedIn());
    }
}

// Signing in over an open session ends that session first, so a failed attempt leaves no account,
// no log owner and no token.
TEST(AuthSession, aFailedSignInOverAnOpenSessionLeavesNobodySignedIn) {
    struct Case {
        const char* name;
        const char* email;
        const char* password;
        const char* error;
    };
    const Case cases[] = {
        {"wrong password", kEmail, "wrong password", "NotAuthorizedException: Incorrect username or password."},
        // The identity service does not tell an unknown account from a wrong password.
        {"unknown account", "nobody@workshop.test", kPassword,
         "NotAuthorizedException: Incorrect username or password."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountFixture f;
        f.signIn();
        ASSERT_TRUE(f.account->signedIn());
        EXPECT_THAT(runSyncError(f.account->signIn(c.email, c.password)), HasSubstr(c.error));
        const auto& a = *f.account;
        EXPECT_FALSE(a.signedIn());
        EXPECT_EQ(a.email(), "");
        EXPECT_EQ(a.companyName(), "");
        EXPECT_EQ(a.voucherBalance(), std::nullopt);
        EXPECT_FALSE(a.busy());
        EXPECT_FALSE(f.logger.owner()) << "the old account's log is no longer written";
        EXPECT_EQ(runSyncError(f.account->idToken()), "Bad state: Please sign in first.");

        f.signIn();
        EXPECT_TRUE(f.account->signedIn()) << "a later sign-in succeeds as usual";
        EXPECT_EQ(f.account->email(), kEmail);
    }
}

TEST(AuthSession, aBalanceRefreshStillInFlightAtSignOutWritesNothing) {
    // The balance answer of a user load and of an explicit refresh arrive after the sign-out.
    for (const bool duringSignIn : {true, false}) {
        SCOPED_TRACE(duringSignIn);
        AccountFixture f;
        if (!duringSignIn) {
            f.signIn();
        }
        std::optional<QCoro::Task<>> signingOut;
        // The route starts the sign-out from inside the balance request, once only, so the balance
        // answer is delivered after the sign-out began; the checks show it writes nothing back.
        f.identity.setOtherRoutes([&f, &signingOut](const localcloud::HttpRequestSeen& request) {
            if (request.path == "/dev/voucher/balance" && !signingOut) {
                signingOut.emplace(f.account->signOut());
            }
            return f.voucherAnswer(request);
        });
        if (duringSignIn) {
            f.signIn();
        } else {
            runSync(f.account->refreshVoucherBalance());
        }
        ASSERT_TRUE(signingOut);
        runSync(std::move(*signingOut));
        const auto& a = *f.account;
        EXPECT_FALSE(a.signedIn());
        EXPECT_EQ(a.email(), "");
        EXPECT_EQ(a.companyName(), "");
        EXPECT_EQ(a.locale(), "International");
        EXPECT_EQ(a.voucherBalance(), std::nullopt);
        EXPECT_FALSE(f.logger.owner());
    }
}

// No group, and the token refresh after redemption fails with 503: the redemption still counts,
// with balance 10 from its answer and a warning that the balance updates later instead of an
// error.
TEST(AuthSession, aRedemptionTheServiceAcceptedIsDoneEvenWhenTheTokenRefreshFails) {
    AccountFixture f(nullptr);
    f.signIn();
    f.identity.failNext("InitiateAuth", 503, "InternalErrorException", "Service unavailable.");
    runSync(f.account->redeemVoucher("ab12-cd34"));
    EXPECT_EQ(f.account->lastError(), std::nullopt);
    EXPECT_EQ(f.account->lastWarning(), AuthSessionService::kBalanceUpdatesLater);
    EXPECT_EQ(f.account->voucherBalance(), 10);
    EXPECT_TRUE(f.account->signedIn());
    EXPECT_EQ(f.logLines("[W] account.redeem_voucher token refresh failed"), 1);
    EXPECT_EQ(f.logLines("[I] account.redeem_voucher completed"), 1);
    EXPECT_EQ(f.logLines("account.redeem_voucher failed"), 0);
}

// The code is trimmed and upper-cased before sending and logged in neither form; one extra
// InitiateAuth refreshes the token, whose group claim then makes the account a voucher customer.
TEST(AuthSession, redeemingRefreshesTheTokenSoANewVoucherCustomerCountsAtOnce) {
    AccountFixture f(nullptr);
    f.signIn();
    ASSERT_FALSE(f.account->voucherCustomer());
    const int refreshesBefore = f.identity.calls("InitiateAuth");
    runSync(f.account->redeemVoucher("  ab12-cd34 "));
    EXPECT_EQ(f.voucherRequests().at(0).body.toStdString(), R"({"voucherCode":"AB12-CD34"})");
    EXPECT_EQ(f.identity.calls("InitiateAuth"), refreshesBefore + 1);
    EXPECT_TRUE(f.account->voucherCustomer());
    EXPECT_EQ(f.account->voucherBalance(), 10);
    EXPECT_EQ(f.logLines("[I] account.redeem_voucher completed"), 1);
    EXPECT_THAT(f.log(), Not(HasSubstr("AB12")));
    EXPECT_THAT(f.log(), Not(HasSubstr("ab12")));
}

TEST(AuthSession, initializeRunsOnceAndConcurrentCallersShareIt) {
    AccountFixture f;
    // A stored session from an earlier run: sign in once through a first service.
    f.signIn();
    auto restarted = f.makeAccount(f.store);
    const int startedBefore = f.logLines("[I] auth.initialize started");
    auto first = restarted->initialize();
    // Both calls share one run: one started line, and GetUser is called twice in total, once for
    // each service.
    auto second = restarted->initialize();
    EXPECT_TRUE(restarted->busy());
    runSync(std::move(first));
    runSync(std::move(second));
    EXPECT_TRUE(restarted->initialized());
    EXPECT_TRUE(restarted->signedIn());
    EXPECT_FALSE(restarted->busy());
    EXPECT_EQ(f.logLines("[I] auth.initialize started"), startedBefore + 1);
    EXPECT_EQ(f.identity.calls("GetUser"), 2); // one for each service, not per caller

    const auto lines = f.logger.recentLines().size();
    const int notified = f.notifications;
    // A call after initialisation returns at once without log lines or change signals.
    runSync(restarted->initialize());
    EXPECT_EQ(f.logger.recentLines().size(), lines);
    EXPECT_EQ(f.notifications, notified);
}

// busy counts operations: the failing confirmSignIn ends while the sign-in still runs, and busy
// stays true until the sign-in ends as well.
TEST(AuthSession, busyCountsOverlappingOperations) {
    AccountFixture f;
    runSync(f.account->initialize());
    auto signIn = f.account->signIn(kEmail, kPassword);
    EXPECT_TRUE(f.account->busy());
    // Fails at once (no step is pending) while the sign-in is still on the network.
    EXPECT_THAT(runSyncError(f.account->confirmSignIn("123456")), HasSubstr("no sign-in step"));
    EXPECT_TRUE(f.account->busy());
    runSync(std::move(signIn));
    EXPECT_FALSE(f.account->busy());
    EXPECT_TRUE(f.account->signedIn());
}

// The fake demands a new password, so signIn ends with a pending step instead of a session until
// confirmSignIn answers it.
TEST(AuthSession, aNewPasswordStepWaitsForItsAnswer) {
    AccountFixture f;
    f.identity.user(kEmail)->newPasswordRequired = true;
    f.signIn();
    EXPECT_FALSE(f.account->signedIn());
    EXPECT_EQ(f.account->pendingSignInStep(), "confirmSignInWithNewPassword");
    runSync(f.account->confirmSignIn("A fresh passphrase"));
    EXPECT_TRUE(f.account->signedIn());
    EXPECT_EQ(f.account->pendingSignInStep(), std::nullopt);
    EXPECT_THAT(f.log(), Not(HasSubstr("A fresh passphrase")));
}

// A wrong code fails with the service's message; neither the real code nor the new password
// reaches the log.
TEST(AuthSession, passwordResetUsesTheTrimmedEmailAndLogsNoSecret) {
    AccountFixture f;
    runSync(f.account->initialize());
    runSync(f.account->requestPasswordReset(" tech@workshop.test "));
    EXPECT_EQ(f.identity.bodies("ForgotPassword").at(0)["Username"], kEmail);
    const auto code = f.identity.lastResetCode();
    EXPECT_EQ(runSyncError(f.account->confirmPasswordReset(kEmail, "000000", "New password 1")),
              "CodeMismatchException: Invalid verification code provided, please try again.");
    runSync(f.account->confirmPasswordReset(kEmail, code, "New password 1"));
    EXPECT_EQ(f.logLines("[I] auth.password_reset_confirm completed"), 1);
    EXPECT_THAT(f.log(), Not(HasSubstr(code)));
    EXPECT_THAT(f.log(), Not(HasSubstr("New password 1")));
    runSync(f.account->signIn(kEmail, "New password 1"));
    EXPECT_TRUE(f.account->signedIn());
}

// Id and refresh tokens stay out of the log across sign-in, redemption and sign-out.
TEST(AuthSession, noTokenIsEverWrittenToTheLog) {
    AccountFixture f;
    f.signIn();
    const auto token = runSync(f.account->idToken());
    const auto refresh = runSync(f.store->load())->refreshToken;
    runSync(f.account->redeemVoucher("X"));
    runSync(f.account->signOut());
    EXPECT_THAT(f.log(), Not(HasSubstr(token)));
    EXPECT_THAT(f.log(), Not(HasSubstr(refresh)));
}

// Without cloudConfiguration, initialize fails naming the key, records a deploymentSetting reason
// and stays uninitialised, and credentials asks for a sign-in.
TEST(AuthSession, aMissingCloudConfigurationFailsInitialisationByName) {
    AccountFixture f;
    auto account = f.makeAccount(f.store, Json{{"voucherApiBaseUrl", "https://vouchers.example.test/dev"}});
    EXPECT_THAT(runSyncError(account->initialize()), HasSubstr("\"cloudConfiguration\" is not set"));
    EXPECT_FALSE(account->initialized());
    EXPECT_THAT(account->lastError().value_or(""), HasSubstr("cloudConfiguration"));
    EXPECT_EQ(account->lastErrorReason(), ErrorReason::deploymentSetting);
    EXPECT_EQ(runSyncError(account->credentials()), "Bad state: Please sign in first.");
}

// The restarted service's initialize reports the missing email yet counts as initialized, so a
// further call neither retries, logs nor notifies.
TEST(AuthSession, aRestoredAccountWithoutEmailStaysSignedOutAndIsNotRetried) {
    AccountFixture f(nullptr, {{"custom:company", "Garage Nord"}});
    runSync(f.account->initialize());
    EXPECT_EQ(runSyncError(f.account->signIn(kEmail, kPassword)), "Bad state: The account has no email attribute.");
    auto restarted = f.makeAccount(f.store);
    EXPECT_EQ(runSyncError(restarted->initialize()), "Bad state: The account has no email attribute.");
    EXPECT_TRUE(restarted->initialized());
    EXPECT_FALSE(restarted->signedIn());
    const auto lines = f.logger.recentLines().size();
    const int notified = f.notifications;
    runSync(restarted->initialize());
    EXPECT_EQ(f.logger.recentLines().size(), lines);
    EXPECT_EQ(f.notifications, notified);
}

// fullAttributeName adds the custom: prefix to company; email, locale and names already prefixed
// stay as given.
TEST(AuthSession, customAttributesAreReadByTheirFullNames) {
    AccountFixture f(nullptr, {{"email", kEmail}, {"company", "Old Style Co"}, {"locale", "Sweden"}});
    f.signIn();
    EXPECT_EQ(f.account->companyName(), "Old Style Co");
    EXPECT_EQ(f.account->locale(), "Sweden");
    EXPECT_EQ(fullAttributeName("company"), "custom:company");
    EXPECT_EQ(fullAttributeName("custom:company"), "custom:company");
    EXPECT_EQ(fullAttributeName("email"), "email");
    EXPECT_EQ(fullAttributeName("locale"), "locale");
}

// idToken needs only the user-pool tokens and never calls GetId; credentials does, and a failing
// GetId leaves the user-pool part usable.
TEST(AuthSession, theTokenAloneNeverWaitsOnTheIdentityPool) {
    AccountFixture f;
    f.signIn();
    (void)runSync(f.account->idToken());
    EXPECT_EQ(f.identity.calls("GetId"), 0);
    f.identity.failNext("GetId", 400, "ResourceNotFoundException", "IdentityPool not found.");
    const auto session = runSync(f.account->credentials());
    EXPECT_TRUE(session.userPoolTokens.ok());
    EXPECT_FALSE(session.credentials.ok());
    EXPECT_EQ(f.identity.calls("GetId"), 1);
    EXPECT_FALSE(runSync(f.account->idToken()).empty());
}

// Sign-in ends with one save started but not awaited. After kLimit of manual time a save that
// failed or never answered raises the notice; a save answered before that leaves no notice and the
// store holds the saved tokens.
TEST(AuthSessionTokenStore, signInNeverWaitsForTheStoreAndSaysOnceWhenItCannotRemember) {
    enum class Answer {
        never,
        failure,
        late
    };
    struct Case {
        const char* name;
        Answer answer;
        bool notice;
    };
    const Case cases[] = {
        {"never answers", Answer::never, true},
        {"fails", Answer::failure, true},
        {"answers late", Answer::late, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountFixture f;
        const auto store = std::make_shared<HeldTokenStore>();
        f.account = f.makeAccount(store);
        f.signIn();
        EXPECT_TRUE(f.account->signedIn());
        EXPECT_FALSE(f.account->busy());
        ASSERT_EQ(store->saved().size(), 1u);
        EXPECT_EQ(f.account->sessionNotice(), std::nullopt);

        if (c.answer == Answer::failure) {
            store->failSave(0);
        } else if (c.answer == Answer::late) {
            store->answerSave(0);
        }
        const int before = f.notifications;
        // Past the limit, a save that never answered counts as failed; nothing else changes then.
        f.clock.advance(BackgroundTokenStore::kLimit);
        EXPECT_TRUE(waitUntil([&] { return f.account->sessionNotice().has_value() == c.notice; }));
        // A second pass over the limit adds neither a notice signal nor a log line.
        f.clock.advance(BackgroundTokenStore::kLimit);
        spinEventLoop();
        if (c.notice) {
            EXPECT_EQ(f.account->sessionNotice(), AuthSessionService::kSessionNotRemembered);
            EXPECT_EQ(f.notifications, before + 1);
            EXPECT_EQ(f.logLines("[W] auth.session could not be remembered"), 1);
        } else {
            EXPECT_EQ(f.account->sessionNotice(), std::nullopt);
            EXPECT_EQ(store->held()->refreshToken, store->saved().at(0).refreshToken);
        }
        // The session works for this run whatever the store did.
        EXPECT_FALSE(runSync(f.account->idToken()).empty());
        EXPECT_THAT(f.log(), Not(HasSubstr(store->saved().at(0).refreshToken)));
        EXPECT_THAT(f.log(), Not(HasSubstr(store->saved().at(0).idToken)));
        store->answerSave(0); // lets a save that never answered end with the test
        spinEventLoop();
    }
}

TEST(AuthSessionTokenStore, signOutClearsTheStoreOnlyAfterTheSaveBeforeIt) {
    AccountFixture f;
    const auto store = std::make_shared<HeldTokenStore>();
    f.account = f.makeAccount(store);
    f.signIn();
    auto signingOut = f.account->signOut();
    // Signed out at once; the store is cleared only once the sign-in's save is written, else the
    // late save would bring the session back at the next start.
    EXPECT_FALSE(f.account->signedIn());
    spinEventLoop();
    EXPECT_EQ(store->clears(), 0);
    // Answering the sign-in's save lets the waiting sign-out clear the store.
    store->answerSave(0);
    runSync(std::move(signingOut));
    EXPECT_EQ(store->clears(), 1);
    EXPECT_EQ(store->held(), std::nullopt);
    EXPECT_EQ(f.account->lastError(), std::nullopt);
}

// The failed save's notice belongs to the first session; the next sign-in's save (index 1)
// succeeds and the notice is gone.
TEST(AuthSessionTokenStore, aNewSignInForgetsTheNoticeOfTheSessionBefore) {
    AccountFixture f;
    const auto store = std::make_shared<HeldTokenStore>();
    f.account = f.makeAccount(store);
    f.signIn();
    store->failSave(0);
    ASSERT_TRUE(waitUntil([&] { return f.account->sessionNotice().has_value(); }));
    runSync(f.account->signOut());
    runSync(f.account->signIn(kEmail, kPassword));
    ASSERT_EQ(store->saved().size(), 2u);
    store->answerSave(1);
    spinEventLoop();
    EXPECT_TRUE(f.account->signedIn());
    EXPECT_EQ(f.account->sessionNotice(), std::nullopt);
}

// Each case holds one answer, destroys the service while it waits and then releases it. Operations
// end with Bad state plus kClosed, except the password reset, which needs nothing after its
// answer; where a log name is given, one started line is written and no failed or completed line
// follows.
TEST(AuthSessionLifetime, aSessionDestroyedWhileAnAnswerIsOnItsWayEndsItsOperationAndTouchesNothing) {
    // The answer arrives after the session is gone; the operation ends without touching it.
    const std::string closed = std::string("Bad state: ") + AuthSessionService::kClosed;
    struct Case {
        const char* name;
        const char* logName; ///< none: its lines are not checked
        const char* held;
        bool signedInBefore;
        std::function<QCoro::Task<>(AuthSessionService&)> operation;
        bool endsClosed;
    };
    const Case cases[] = {
        {"restore", "auth.initialize", ".GetUser", true, [](AuthSessionService& a) { return a.initialize(); }, true},
        {"sign-in", "auth.sign_in", ".InitiateAuth", false,
         [](AuthSessionService& a) { return a.signIn(kEmail, kPassword); }, true},
        {"voucher redemption", "account.redeem_voucher", "/voucher/redeem", true,
         [](AuthSessionService& a) { return a.redeemVoucher("ab12-cd34"); }, true},
        {"balance refresh", "", "/voucher/balance", true,
         [](AuthSessionService& a) { return a.refreshVoucherBalance(); }, true},
        // The sign-out unbinds the log's owner, which starts its recent lines afresh.
        {"sign-out", "", ".RevokeToken", true, [](AuthSessionService& a) { return a.signOut(); }, true},
        // The request was answered and nothing was left to do: the reset mail is on its way.
        {"password reset", "auth.password_reset_request", ".ForgotPassword", false,
         [](AuthSessionService& a) { return a.requestPasswordReset(kEmail); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountFixture f;
        HeldAnswers answers;
        if (c.signedInBefore) {
            f.signIn();
        }
        // A fresh service on the same store with the wrapped client; for restore, initialize
        // itself is the operation under test, so it is not run beforehand.
        f.account = f.makeAccount(f.store, std::nullopt, answers.wrap(f.http()));
        if (c.signedInBefore && std::string(c.name) != "restore") {
            runSync(f.account->initialize());
        }
        const std::string name = c.logName;
        // Returns 0 for cases without a log name, so their counts always compare equal.
        const auto lines = [&](const char* what) { return name.empty() ? 0 : f.logLines(name + what); };
        const int started = lines(" started");
        const int ended = lines(" failed") + lines(" completed");
        answers.hold(c.held);
        Deferred<> outcome;
        (void)kelvara::detail::settleFrom(c.operation(*f.account), outcome);
        // The service is destroyed only once the held answer has arrived and waits on the test.
        ASSERT_TRUE(waitUntil([&] { return answers.holding(); }));
        f.account.reset();
        answers.release();
        ASSERT_TRUE(waitUntil([&] { return outcome.isSettled(); }));
        if (c.endsClosed) {
            EXPECT_EQ(runSyncError(awaitDeferred(outcome)), closed);
        } else {
            runSync(awaitDeferred(outcome));
        }
        if (!name.empty()) {
            EXPECT_EQ(lines(" started"), started + 1);
            EXPECT_EQ(lines(" failed") + lines(" completed"), ended);
        }
    }
}
