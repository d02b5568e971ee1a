#pragma once

#include "core/held_secrets.h"
#include "core/json.h"
#include "cloud/aws/aws_json_client.h"
#include "cloud/aws/cloud_configuration.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvara {

/// The user-pool tokens of one authentication.
struct CognitoTokens {
    std::string idToken;
    std::string accessToken;
    std::string refreshToken;        ///< empty in a refresh answer: the old one stays valid
    std::vector<HeldSecret> holds{}; ///< the tokens, masked in every log while a copy lives
};

/// An answer of InitiateAuth or RespondToAuthChallenge: either tokens or the next challenge.
struct CognitoAuthAnswer {
    std::optional<CognitoTokens> tokens{};
    std::string challengeName{};
    std::map<std::string, std::string> challengeParameters{};
    std::string session{}; ///< empty when the service sent none
};

/// The user pool's public operations (AWSCognitoIdentityProviderService, JSON 1.1).
class CognitoUserPoolClient {
public:
    CognitoUserPoolClient(std::shared_ptr<HttpClient> http, const CloudConfiguration& config);

    [[nodiscard]] QCoro::Task<CognitoAuthAnswer> initiateSrpAuth(std::string username, std::string srpAHex);
    [[nodiscard]] QCoro::Task<CognitoAuthAnswer>
    respondToAuthChallenge(std::string challengeName, std::vector<std::pair<std::string, std::string>> responses,
                           std::string session);
    [[nodiscard]] QCoro::Task<CognitoTokens> refreshTokens(std::string refreshToken);
    /// The account's attributes by their full names, in the order the service sent them.
    [[nodiscard]] QCoro::Task<std::vector<std::pair<std::string, std::string>>> getUser(std::string accessToken);
    [[nodiscard]] QCoro::Task<> forgotPassword(std::string username);
    [[nodiscard]] QCoro::Task<> confirmForgotPassword(std::string username, std::string code, std::string newPassword);
    [[nodiscard]] QCoro::Task<> revokeToken(std::string refreshToken);

    void close() { m_rpc.close(); }

private:
    static CognitoAuthAnswer readAuthAnswer(const Json& answer);

    AwsJsonClient m_rpc;
    std::string m_clientId;
};

} // namespace kelvara
