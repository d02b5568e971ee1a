#include "app/login_view.h"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

const std::string kCredentials = "Check your email and password, then try again.";
const std::string kCode = "The verification code is incorrect or has expired. Please try again.";
const std::string kPolicy = "Choose a password that meets your account\u2019s password requirements.";
const std::string kLimit = "Too many attempts. Please wait a moment before trying again.";
const std::string kOther = "We could not verify your account. Check your internet connection and try again.";

TEST(LoginError, firstMatchingRowWins) {
    struct Case {
        const char* text;
        const std::string& message;
    };
    const Case cases[] = {
        {"NotAuthorizedException: Incorrect username or password.", kCredentials},
        {"UserNotFoundException: User does not exist.", kCredentials},
        {"Cognito: NotAuthorized", kCredentials},
        {"InvalidPasswordException: Password is invalid", kCredentials},
        // The wrong-password row comes before the policy row.
        {"Password invalid: does not conform to policy", kCredentials},
        {"CodeMismatchException: Invalid verification code provided", kCode},
        {"ExpiredCodeException: Invalid code provided, please request a code again. Code expired", kCode},
        {"Password does not conform to policy: Password not long enough", kPolicy},
        {"password policy violated", kPolicy},
        {"LimitExceededException: Attempt limit exceeded, please try after some time.", kLimit},
        {"TooManyRequestsException: Too many requests", kLimit},
        // "code" alone, or "mismatch" alone, is no verification-code failure.
        {"Mismatch of the client configuration", kOther},
        {"ClientException: Host 127.0.0.1 unreachable", kOther},
        {"", kOther},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(loginError(c.text), c.message);
    }
}

// A missing deployment setting is no network failure: the text names the setting and where the
// deployment file was looked for, whatever words it holds.
TEST(LoginError, aMissingDeploymentSettingIsNamedWithWhereItWasLookedFor) {
    const std::string failure =
        "Bad state: Deployment setting \"cloudConfiguration\" is not set (no deployment file was "
        "found (looked for /home/t/.config/kelvara/deployment.json, /opt/kelvara/deployment.json)).";
    EXPECT_EQ(loginError(failure, ErrorReason::deploymentSetting),
              "This computer is not set up to sign in. Deployment setting \"cloudConfiguration\" is not set (no "
              "deployment file was found (looked for /home/t/.config/kelvara/deployment.json, "
              "/opt/kelvara/deployment.json)). Ask your administrator for the deployment file.");
    EXPECT_EQ(loginError(failure), kOther) << "told by its words alone, it is one of the others";
    const LoginView view = loginView({.lastError = failure, .lastErrorReason = ErrorReason::deploymentSetting});
    EXPECT_EQ(view.error, loginError(failure, ErrorReason::deploymentSetting));
}

TEST(LoginView, followsTheAccountSessionAndTheMaskedFlag) {
    struct Case {
        const char* name;
        LoginInputs inputs;
        bool credentials;
        bool challengeMasked;
        const char* button;
        bool enabled;
    };
    const Case cases[] = {
        {"signing in", {}, true, false, "Sign in", true},
        {"busy", {.busy = true}, true, false, "Connecting\u2026", false},
        {"code step", {.pendingSignInStep = "confirmSignInWithSmsMfaCode"}, false, false, "Continue", true},
        {"new password step", {.pendingSignInStep = "confirmSignInWithNewPassword"}, false, true, "Continue", true},
        {"password in capitals", {.pendingSignInStep = "NEW_PASSWORD_REQUIRED"}, false, true, "Continue", true},
        {"busy while verifying", {.busy = true, .pendingSignInStep = "code"}, false, false, "Connecting\u2026", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LoginView view = loginView(c.inputs);
        EXPECT_EQ(view.credentialsVisible, c.credentials);
        EXPECT_EQ(view.challengeMasked, c.challengeMasked);
        EXPECT_EQ(view.mainButtonText, c.button);
        EXPECT_EQ(view.mainButtonEnabled, c.enabled);
        EXPECT_EQ(view.forgotPasswordEnabled, c.enabled);
        EXPECT_EQ(view.enterSignsIn, c.enabled);
    }
    EXPECT_FALSE(loginView({.passwordHidden = false}).passwordMasked);
    EXPECT_EQ(loginView({.lastError = "UserNotFoundException"}).error, kCredentials);
    EXPECT_FALSE(loginView({}).error.has_value());
}

TEST(ResetDialogView, readsItsThreeFlags) {
    struct Case {
        const char* name;
        ResetDialogState state;
        bool codeFields;
        const char* primary;
        bool enabled;
    };
    const Case cases[] = {
        {"e-mail only", {}, false, "Send code", true},
        {"sending", {.working = true}, false, "Please wait\u2026", false},
        {"code sent", {.codeSent = true}, true, "Set new password", true},
        {"setting", {.codeSent = true, .working = true}, true, "Please wait\u2026", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ResetDialogView view = resetDialogView(c.state);
        EXPECT_EQ(view.codeFieldsVisible, c.codeFields);
        EXPECT_EQ(view.primaryText, c.primary);
        EXPECT_EQ(view.primaryEnabled, c.enabled);
        EXPECT_EQ(view.cancelEnabled, c.enabled);
    }
}

} // namespace
} // namespace kelvara
