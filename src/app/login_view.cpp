#include "app/login_view.h"

#include "core/text.h"

#include <algorithm>
#include <initializer_list>

namespace kelvara {
namespace {

constexpr const char* kCheckCredentials = "Check your email and password, then try again.";

bool mentionsAny(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [text](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

} // namespace

std::string loginError(std::string_view failureText, ErrorReason reason) {
    if (reason == ErrorReason::deploymentSetting) {
        const std::string_view prefix = errorTextPrefix(ErrorKind::state);
        const std::string_view detail = failureText.substr(failureText.starts_with(prefix) ? prefix.size() : 0);
        return "This computer is not set up to sign in. " + std::string(detail) +
               " Ask your administrator for the deployment file.";
    }
    const std::string text = toLowerAscii(failureText);
    const bool password = mentionsAny(text, {"password"});
    if (password && mentionsAny(text, {"incorrect", "invalid"})) {
        return kCheckCredentials;
    }
    if (mentionsAny(text, {"usernotfound", "notauthorized"})) {
        return kCheckCredentials;
    }
    if (mentionsAny(text, {"code"}) && mentionsAny(text, {"mismatch", "expired"})) {
        return "The verification code is incorrect or has expired. Please try again.";
    }
    if (password && mentionsAny(text, {"policy", "conform"})) {
        return "Choose a password that meets your account\u2019s password requirements.";
    }
    if (mentionsAny(text, {"limit", "too many"})) {
        return "Too many attempts. Please wait a moment before trying again.";
    }
    return "We could not verify your account. Check your internet connection and try again.";
}

LoginView loginView(const LoginInputs& inputs) {
    LoginView view;
    const bool verifying = inputs.pendingSignInStep.has_value();
    view.credentialsVisible = !verifying;
    view.passwordMasked = inputs.passwordHidden;
    view.challengeMasked = verifying && toLowerAscii(*inputs.pendingSignInStep).find("password") != std::string::npos;
    if (inputs.lastError) {
        view.error = loginError(*inputs.lastError, inputs.lastErrorReason);
    }
    view.mainButtonText = inputs.busy ? "Connecting\u2026" : verifying ? "Continue" : "Sign in";
    view.mainButtonEnabled = !inputs.busy;
    view.forgotPasswordEnabled = !inputs.busy;
    view.enterSignsIn = !inputs.busy;
    return view;
}

ResetDialogView resetDialogView(const ResetDialogState& state) {
    ResetDialogView view;
    view.codeFieldsVisible = state.codeSent;
    view.error = state.resetError;
    view.cancelEnabled = !state.working;
    view.primaryEnabled = !state.working;
    view.primaryText = state.working ? "Please wait\u2026" : state.codeSent ? "Set new password" : "Send code";
    return view;
}

} // namespace kelvara
