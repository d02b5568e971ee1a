#include "cloud/aws/cognito_user_pool_client.h"

#include "core/error.h"

namespace kelvara {
namespace {

CognitoTokens readTokens(const Json& result) {
    CognitoTokens tokens{
        .idToken = requireString(result, "IdToken"),
        .accessToken = requireString(result, "AccessToken"),
        .refreshToken = optionalString(result, "RefreshToken").value_or(""),
    };
    tokens.holds = holdSecrets({tokens.idToken, tokens.accessToken, tokens.refreshToken});
    return tokens;
}

// g++ 12 miscompiles braced JSON initialisers inside coroutines, so bodies are built outside them.
Json srpAuthBody(const std::string& clientId, const std::string& username, const std::string& srpA) {
    return Json{
        {"AuthFlow", "USER_SRP_AUTH"},
        {"ClientId", clientId},
        {"AuthParameters", {{"USERNAME", username}, {"SRP_A", srpA}}},
    };
}

Json challengeBody(const std::string& clientId, const std::string& challengeName,
                   std::vector<std::pair<std::string, std::string>> responses, std::string session) {
    Json body{{"ChallengeName", challengeName}, {"ClientId", clientId}, {"ChallengeResponses", Json::object()}};
    for (auto& [name, value] : responses) {
        body["ChallengeResponses"][name] = std::move(value);
    }
    // The first answer (PASSWORD_VERIFIER) has no session; later steps carry the one they were given.
    if (!session.empty()) {
        body["Session"] = std::move(session);
    }
    return body;
}

Json refreshBody(const std::string& clientId, const std::string& refreshToken) {
    return Json{
        {"AuthFlow", "REFRESH_TOKEN_AUTH"},
        {"ClientId", clientId},
        {"AuthParameters", {{"REFRESH_TOKEN", refreshToken}}},
    };
}

Json getUserBody(const std::string& accessToken) {
    return Json{{"AccessToken", accessToken}};
}

Json forgotBody(const std::string& clientId, const std::string& username) {
    return Json{{"ClientId", clientId}, {"Username", username}};
}

Json confirmForgotBody(const std::string& clientId, const std::string& username, const std::string& code,
                       const std::string& password) {
    return Json{{"ClientId", clientId}, {"Username", username}, {"ConfirmationCode", code}, {"Password", password}};
}

Json revokeBody(const std::string& clientId, const std::string& refreshToken) {
    return Json{{"Token", refreshToken}, {"ClientId", clientId}};
}

} // namespace

CognitoUserPoolClient::CognitoUserPoolClient(std::shared_ptr<HttpClient> http, const CloudConfiguration& config)
    : m_rpc(std::move(http), config.userPoolEndpoint, "AWSCognitoIdentityProviderService"),
      m_clientId(config.appClientId) {}

CognitoAuthAnswer CognitoUserPoolClient::readAuthAnswer(const Json& answer) {
    CognitoAuthAnswer result;
    if (const auto* tokens = optionalObject(answer, "AuthenticationResult")) {
        result.tokens = readTokens(*tokens);
        if (result.tokens->refreshToken.empty()) {
            throw FormatError("The sign-in answer has no refresh token.", ErrorReason::sessionUnverified);
        }
        return result;
    }
    result.challengeName = requireString(answer, "ChallengeName");
    result.session = optionalString(answer, "Session").value_or("");
    if (const auto* parameters = optionalObject(answer, "ChallengeParameters")) {
        for (const auto& [name, value] : parameters->items()) {
            result.challengeParameters.emplace(name, value.is_string() ? value.get<std::string>() : dumpCompact(value));
        }
    }
    return result;
}

QCoro::Task<CognitoAuthAnswer> CognitoUserPoolClient::initiateSrpAuth(std::string username, std::string srpAHex) {
    auto callTask = m_rpc.call("InitiateAuth", srpAuthBody(m_clientId, username, srpAHex));
    const Json answer = co_await std::move(callTask);
    co_return readAuthAnswer(answer);
}

QCoro::Task<CognitoAuthAnswer> CognitoUserPoolClient::respondToAuthChallenge(
    std::string challengeName, std::vector<std::pair<std::string, std::string>> responses, std::string session) {
    auto callOnceTask = m_rpc.callOnce(
        "RespondToAuthChallenge", challengeBody(m_clientId, challengeName, std::move(responses), std::move(session)));
    const Json answer = co_await std::move(callOnceTask);
    co_return readAuthAnswer(answer);
}

QCoro::Task<CognitoTokens> CognitoUserPoolClient::refreshTokens(std::string refreshToken) {
    auto callTask = m_rpc.call("InitiateAuth", refreshBody(m_clientId, refreshToken));
    const Json answer = co_await std::move(callTask);
    co_return readTokens(requireObject(answer, "AuthenticationResult"));
}

QCoro::Task<std::vector<std::pair<std::string, std::string>>> CognitoUserPoolClient::getUser(std::string accessToken) {
    auto callTask = m_rpc.call("GetUser", getUserBody(accessToken));
    const Json answer = co_await std::move(callTask);
    std::vector<std::pair<std::string, std::string>> attributes;
    for (const auto& attribute : requireArray(answer, "UserAttributes")) {
        attributes.emplace_back(requireString(attribute, "Name"), optionalString(attribute, "Value").value_or(""));
    }
    co_return attributes;
}

QCoro::Task<> CognitoUserPoolClient::forgotPassword(std::string username) {
    auto callTask = m_rpc.callOnce("ForgotPassword", forgotBody(m_clientId, username));
    (void)co_await std::move(callTask);
}

QCoro::Task<> CognitoUserPoolClient::confirmForgotPassword(std::string username, std::string code,
                                                           std::string newPassword) {
    auto callTask = m_rpc.callOnce("ConfirmForgotPassword", confirmForgotBody(m_clientId, username, code, newPassword));
    (void)co_await std::move(callTask);
}

QCoro::Task<> CognitoUserPoolClient::revokeToken(std::string refreshToken) {
    auto callTask = m_rpc.call("RevokeToken", revokeBody(m_clientId, refreshToken));
    (void)co_await std::move(callTask);
}

} // namespace kelvara
