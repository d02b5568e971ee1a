#pragma once

#include "core/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

/// The customer text of a failed account operation: a missing deployment setting as its text
/// tells it (which setting, and where the deployment file was looked for), else the first row of
/// the sign-in table whose words appear in the lower-cased failure text.
std::string loginError(std::string_view failureText, ErrorReason reason = ErrorReason::none);

/// What the sign-in screen reads from the account session and its own state.
struct LoginInputs {
    bool busy{false};
    std::optional<std::string> pendingSignInStep{};
    std::optional<std::string> lastError{};
    ErrorReason lastErrorReason{ErrorReason::none};
    bool passwordHidden{true};
};

/// What the sign-in screen shows for those inputs.
struct LoginView {
    bool credentialsVisible{true}; ///< e-mail and password; otherwise the verification field
    bool passwordMasked{true};
    bool challengeMasked{false};
    std::optional<std::string> error{};
    std::string mainButtonText{};
    bool mainButtonEnabled{true};
    bool forgotPasswordEnabled{true};
    bool enterSignsIn{true}; ///< Enter in the password field starts a sign-in
};

LoginView loginView(const LoginInputs& inputs);

/// The reset dialog's own state while it is open.
struct ResetDialogState {
    bool codeSent{false};
    std::optional<std::string> resetError{};
    bool working{false};
};

struct ResetDialogView {
    bool codeFieldsVisible{false}; ///< the verification code and the new password
    std::optional<std::string> error{};
    bool cancelEnabled{true};
    std::string primaryText{};
    bool primaryEnabled{true};
};

ResetDialogView resetDialogView(const ResetDialogState& state);

} // namespace kelvara
