#pragma once

// Header-only so that the support library need not link the platform library (its password
// verification uses the platform's big-number code); test executables that include it link it
// through their own library.

#include "core/clock.h"
#include "core/hex.h"
#include "core/json.h"
#include "cloud/aws/cognito_srp.h"
#include "platform/crypto.h"
#include "platform/fake_https_server.h"
#include "kit/test_jwt.h"

#include <map>
#include <optional>
#include <regex>
#include <string>

namespace kelvara::test {

/// The user pool and the identity pool on one loopback HTTPS server, in their JSON 1.1 wire
/// format. Sign-in verifies the password-verifier proof exactly as the real service does, so a
/// wrong password (or any slip in the client's arithmetic) is refused.
class FakeIdentityService {
public:
    static constexpr const char* kUserPoolId = "eu-north-1_AbCdEf123";
    static constexpr const char* kAppClientId = "abcdefghijklmnopqrstuvwxyz";
    static constexpr const char* kIdentityPoolId = "eu-north-1:0b7c6a2e-5d1f-4c3a-9e8b-7a6f5e4d3c2b";

    struct User {
        std::string email{};
        std::string password{};
        std::string userId{};  ///< USER_ID_FOR_SRP
        std::string saltHex{}; ///< as sent in SALT: lower-case, no leading zeros
        Json groups{};         ///< the "cognito:groups" claim; null: absent
        std::vector<std::pair<std::string, std::string>> attributes{}; ///< besides "sub"
        bool newPasswordRequired = false;
    };

    explicit FakeIdentityService(Clock& clock = Clock::system()) : m_clock(clock) {
        m_server.setHandler([this](const FakeHttpRequest& request) { return handle(request); });
    }

    FakeHttpsServer& server() { return m_server; }
    const FakeHttpsServer& server() const { return m_server; }
    /// Answers requests that are not JSON 1.1 calls (another API of the same deployment served
    /// beside the pools, so that a test trusts one certificate).
    void setOtherRoutes(std::function<FakeHttpReply(const FakeHttpRequest&)> handler) { m_otherRoutes = std::move(handler); }

    /// The configuration document pointing both pools at this server.
    Json cloudConfiguration() const {
        Json document = parseJson(R"({"auth": {"plugins": {"awsCognitoAuthPlugin": {
            "CredentialsProvider": {"CognitoIdentity": {"Default": {"Region": "eu-north-1"}}},
            "CognitoUserPool": {"Default": {"Region": "eu-north-1"}},
            "Auth": {"Default": {"authenticationFlowType": "USER_SRP_AUTH"}}}}}})");
        auto& plugin = document["auth"]["plugins"]["awsCognitoAuthPlugin"];
        plugin["CognitoUserPool"]["Default"]["PoolId"] = kUserPoolId;
        plugin["CognitoUserPool"]["Default"]["AppClientId"] = kAppClientId;
        plugin["CognitoUserPool"]["Default"]["Endpoint"] = m_server.origin() + "/";
        plugin["CredentialsProvider"]["CognitoIdentity"]["Default"]["PoolId"] = kIdentityPoolId;
        plugin["CredentialsProvider"]["CognitoIdentity"]["Default"]["Endpoint"] = m_server.origin() + "/";
        return document;
    }

    /// Adds an account; the salt and user id are made here unless given.
    User& addUser(User user) {
        if (user.userId.empty()) {
            user.userId = "u-" + hexBytes(secureRandomBytes(8));
        }
        if (user.saltHex.empty()) {
            user.saltHex = SrpInteger::fromBytes(secureRandomBytes(16)).toHex();
        }
        const std::string email = user.email;
        return m_users[email] = std::move(user);
    }
    User* user(const std::string& email) {
        const auto found = m_users.find(email);
        return found == m_users.end() ? nullptr : &found->second;
    }

    /// The next call of `operation` answers this failure instead.
    void failNext(const std::string& operation, int status, const std::string& type, const std::string& message) {
        m_failures[operation] = FakeHttpReply::json(status, dumpCompact(Json{{"__type", type}, {"message", message}}));
    }
    /// Lifetime of issued user-pool tokens and identity-pool credentials.
    void setTokenLifetime(std::chrono::seconds lifetime) { m_tokenLifetime = lifetime; }
    /// Changes the groups of the ID tokens issued from now on.
    void setGroups(const std::string& email, Json groups) { m_users.at(email).groups = std::move(groups); }

    int calls(const std::string& operation) const {
        const auto found = m_calls.find(operation);
        return found == m_calls.end() ? 0 : found->second;
    }
    /// The request bodies of `operation`, in order.
    std::vector<Json> bodies(const std::string& operation) const {
        std::vector<Json> result;
        for (const auto& request : m_server.requests()) {
            if (request.header("x-amz-target").value_or("").ends_with("." + operation)) {
                result.push_back(parseJson(request.body.toStdString()));
            }
        }
        return result;
    }
    const std::string& lastResetCode() const { return m_resetCode; }
    bool isRevoked(const std::string& refreshToken) const { return m_revoked.count(refreshToken) > 0; }

private:
    struct SrpExchange {
        std::string email;
        SrpInteger largeA;
        SrpInteger smallB;
        SrpInteger largeB;
        QByteArray secretBlock;
    };
    struct Issued {
        std::string email;
        bool revoked = false;
    };

    static FakeHttpReply failure(const std::string& type, const std::string& message, int status = 400) {
        return FakeHttpReply::json(status, dumpCompact(Json{{"__type", "com.amazonaws.cognito#" + type}, {"message", message}}));
    }
    static FakeHttpReply ok(const Json& body) { return FakeHttpReply::json(200, dumpCompact(body)); }

    FakeHttpReply handle(const FakeHttpRequest& request) {
        const auto target = request.header("x-amz-target").value_or("");
        if (target.empty() && m_otherRoutes) {
            return m_otherRoutes(request);
        }
        const auto dot = target.find('.');
        const std::string service = target.substr(0, dot);
        const std::string operation = dot == std::string::npos ? "" : target.substr(dot + 1);
        ++m_calls[operation];
        if (request.method != "POST" || request.header("content-type") != "application/x-amz-json-1.1") {
            return failure("SerializationException", "Expected a JSON 1.1 POST.");
        }
        if (const auto injected = m_failures.find(operation); injected != m_failures.end()) {
            auto reply = injected->second;
            m_failures.erase(injected);
            return reply;
        }
        try {
            const Json body = parseJson(request.body.toStdString());
            if (service == "AWSCognitoIdentityProviderService") {
                return userPool(operation, body);
            }
            if (service == "AWSCognitoIdentityService") {
                return identityPool(operation, body);
            }
        } catch (const std::exception& e) {
            return failure("InvalidParameterException", e.what());
        }
        return failure("UnknownOperationException", "Unknown operation " + target);
    }

    FakeHttpReply userPool(const std::string& operation, const Json& body) {
        if (operation == "InitiateAuth") {
            if (requireString(body, "ClientId") != kAppClientId) {
                return failure("ResourceNotFoundException", "User pool client does not exist.");
            }
            const auto flow = requireString(body, "AuthFlow");
            const auto& parameters = requireObject(body, "AuthParameters");
            return flow == "USER_SRP_AUTH" ? initiateSrp(parameters) : refresh(requireString(parameters, "REFRESH_TOKEN"));
        }
        if (operation == "RespondToAuthChallenge") {
            return respond(body);
        }
        if (operation == "GetUser") {
            return getUser(requireString(body, "AccessToken"));
        }
        if (operation == "ForgotPassword") {
            if (!user(requireString(body, "Username"))) {
                return failure("UserNotFoundException", "Username/client id combination not found.");
            }
            m_resetCode = std::to_string(100000 + (byteAt(secureRandomBytes(1), 0) * 3517) % 900000);
            return ok(Json{{"CodeDeliveryDetails",
                            {{"AttributeName", "email"}, {"DeliveryMedium", "EMAIL"}, {"Destination", "a***@e***"}}}});
        }
        if (operation == "ConfirmForgotPassword") {
            User* account = user(requireString(body, "Username"));
            if (!account) {
                return failure("UserNotFoundException", "Username/client id combination not found.");
            }
            if (m_resetCode.empty() || requireString(body, "ConfirmationCode") != m_resetCode) {
                return failure("CodeMismatchException", "Invalid verification code provided, please try again.");
            }
            const auto password = requireString(body, "Password");
            if (password.size() < 8) {
                return failure("InvalidPasswordException", "Password does not conform to policy: Password not long enough");
            }
            account->password = password;
            m_resetCode.clear();
            return ok(Json::object());
        }
        if (operation == "RevokeToken") {
            const auto token = requireString(body, "Token");
            if (const auto found = m_refreshTokens.find(token); found != m_refreshTokens.end()) {
                found->second.revoked = true;
                m_revoked[token] = true;
            }
            return ok(Json::object());
        }
        return failure("UnknownOperationException", "Unknown operation " + operation);
    }

    FakeHttpReply initiateSrp(const Json& parameters) {
        const auto email = requireString(parameters, "USERNAME");
        const User* account = user(email);
        if (!account) {
            return failure("UserNotFoundException", "User does not exist.");
        }
        using namespace cognito_srp;
        const auto largeA = SrpInteger::fromHex(requireString(parameters, "SRP_A"));
        if (largeA.mod(groupN()).isZero()) {
            return failure("InvalidParameterException", "Invalid SRP_A.");
        }
        const auto x = passwordHashX(poolName(kUserPoolId), account->userId, account->password,
                                     SrpInteger::fromHex(account->saltHex));
        const auto verifier = generatorG().modPow(x, groupN());
        const auto smallB = SrpInteger::fromBytes(secureRandomBytes(128));
        const auto largeB = (multiplierK() * verifier + generatorG().modPow(smallB, groupN())).mod(groupN());
        const auto secretBlock = secureRandomBytes(48);
        m_exchanges[account->userId] = SrpExchange{email, largeA, smallB, largeB, secretBlock};
        return ok(Json{{"ChallengeName", "PASSWORD_VERIFIER"},
                       {"ChallengeParameters",
                        {{"SALT", account->saltHex},
                         {"SECRET_BLOCK", secretBlock.toBase64().toStdString()},
                         {"SRP_B", largeB.toHex()},
                         {"USERNAME", account->userId},
                         {"USER_ID_FOR_SRP", account->userId}}}});
    }

    FakeHttpReply respond(const Json& body) {
        const auto challenge = requireString(body, "ChallengeName");
        const auto& responses = requireObject(body, "ChallengeResponses");
        const auto userId = requireString(responses, "USERNAME");
        if (challenge == "PASSWORD_VERIFIER") {
            if (body.contains("Session")) {
                return failure("InvalidParameterException", "PASSWORD_VERIFIER takes no session.");
            }
            const auto found = m_exchanges.find(userId);
            if (found == m_exchanges.end()) {
                return failure("NotAuthorizedException", "Incorrect username or password.");
            }
            const SrpExchange exchange = found->second;
            m_exchanges.erase(found);
            const auto timestamp = requireString(responses, "TIMESTAMP");
            static const std::regex shape(
                "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9][0-9]? "
                "[0-9]{2}:[0-9]{2}:[0-9]{2} UTC [0-9]{4}");
            if (!std::regex_match(timestamp, shape)) {
                return failure("InvalidParameterException", "TIMESTAMP format is invalid.");
            }
            if (requireString(responses, "PASSWORD_CLAIM_SECRET_BLOCK") != exchange.secretBlock.toBase64().toStdString()) {
                return failure("NotAuthorizedException", "Incorrect username or password.");
            }
            using namespace cognito_srp;
            const User& account = m_users.at(exchange.email);
            const auto u = scramblingU(exchange.largeA, exchange.largeB);
            const auto x = passwordHashX(poolName(kUserPoolId), account.userId, account.password,
                                         SrpInteger::fromHex(account.saltHex));
            const auto verifier = generatorG().modPow(x, groupN());
            const auto sharedS = (exchange.largeA * verifier.modPow(u, groupN())).modPow(exchange.smallB, groupN());
            const auto expected = passwordClaimSignature(derivedKey(sharedS, u), poolName(kUserPoolId), account.userId,
                                                         exchange.secretBlock, timestamp);
            if (expected != requireString(responses, "PASSWORD_CLAIM_SIGNATURE")) {
                return failure("NotAuthorizedException", "Incorrect username or password.");
            }
            if (account.newPasswordRequired) {
                m_session = "session-" + hexBytes(secureRandomBytes(16));
                m_sessionEmail = account.email;
                return ok(Json{{"ChallengeName", "NEW_PASSWORD_REQUIRED"},
                               {"Session", m_session},
                               {"ChallengeParameters",
                                {{"USER_ID_FOR_SRP", account.userId},
                                 {"requiredAttributes", "[]"},
                                 {"userAttributes", R"({"email":")" + account.email + R"("})"}}}});
            }
            return authenticated(account.email, true);
        }
        if (challenge == "NEW_PASSWORD_REQUIRED") {
            if (m_session.empty() || optionalString(body, "Session") != m_session) {
                return failure("NotAuthorizedException", "Invalid session for the user.");
            }
            User& account = m_users.at(m_sessionEmail);
            if (account.userId != userId) {
                return failure("NotAuthorizedException", "Invalid session for the user.");
            }
            const auto password = requireString(responses, "NEW_PASSWORD");
            if (password.size() < 8) {
                return failure("InvalidPasswordException", "Password does not conform to policy: Password not long enough");
            }
            account.password = password;
            account.newPasswordRequired = false;
            m_session.clear();
            return authenticated(account.email, true);
        }
        return failure("InvalidParameterException", "Unsupported challenge " + challenge);
    }

    Json issueTokens(const std::string& email, bool withRefresh) {
        const User& account = m_users.at(email);
        const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                             (m_clock.utcNow() + m_tokenLifetime).time_since_epoch())
                             .count();
        Json idClaims{{"sub", account.userId}, {"email", account.email}, {"token_use", "id"}, {"exp", exp}};
        if (!account.groups.is_null()) {
            idClaims["cognito:groups"] = account.groups;
        }
        const std::string accessToken = makeTestJwt(
            Json{{"sub", account.userId}, {"token_use", "access"}, {"exp", exp}, {"jti", hexBytes(secureRandomBytes(8))}});
        m_accessTokens[accessToken] = email;
        Json result{{"AccessToken", accessToken},
                    {"ExpiresIn", m_tokenLifetime.count()},
                    {"IdToken", makeTestJwt(idClaims)},
                    {"TokenType", "Bearer"}};
        if (withRefresh) {
            const std::string refreshToken = "rt-" + hexBytes(secureRandomBytes(24));
            m_refreshTokens[refreshToken] = Issued{email};
            result["RefreshToken"] = refreshToken;
        }
        m_idTokens[result["IdToken"].get<std::string>()] = email;
        return result;
    }

    FakeHttpReply authenticated(const std::string& email, bool withRefresh) {
        return ok(Json{{"AuthenticationResult", issueTokens(email, withRefresh)}, {"ChallengeParameters", Json::object()}});
    }

    FakeHttpReply refresh(const std::string& refreshToken) {
        const auto found = m_refreshTokens.find(refreshToken);
        if (found == m_refreshTokens.end() || found->second.revoked) {
            return failure("NotAuthorizedException", "Refresh Token has been revoked");
        }
        return authenticated(found->second.email, false);
    }

    FakeHttpReply getUser(const std::string& accessToken) {
        const auto found = m_accessTokens.find(accessToken);
        if (found == m_accessTokens.end()) {
            return failure("NotAuthorizedException", "Invalid Access Token");
        }
        const auto claims = parseJson(QByteArray::fromBase64(QByteArray::fromStdString(accessToken.substr(
                                                                 accessToken.find('.') + 1,
                                                                 accessToken.rfind('.') - accessToken.find('.') - 1)),
                                                             QByteArray::Base64UrlEncoding)
                                          .toStdString());
        if (claims["exp"].get<std::int64_t>() <=
            std::chrono::duration_cast<std::chrono::seconds>(m_clock.utcNow().time_since_epoch()).count()) {
            return failure("NotAuthorizedException", "Access Token has expired");
        }
        const User& account = m_users.at(found->second);
        Json attributes = Json::array({Json{{"Name", "sub"}, {"Value", account.userId}}});
        for (const auto& [name, value] : account.attributes) {
            attributes.push_back(Json{{"Name", name}, {"Value", value}});
        }
        return ok(Json{{"Username", account.userId}, {"UserAttributes", attributes}});
    }

    std::optional<std::string> loginEmail(const Json& body) {
        const auto& logins = requireObject(body, "Logins");
        const auto provider = std::string("cognito-idp.eu-north-1.amazonaws.com/") + kUserPoolId;
        const auto token = optionalString(logins, provider);
        if (!token || logins.size() != 1) {
            return std::nullopt;
        }
        const auto found = m_idTokens.find(*token);
        return found == m_idTokens.end() ? std::nullopt : std::optional(found->second);
    }

    FakeHttpReply identityPool(const std::string& operation, const Json& body) {
        const auto email = loginEmail(body);
        if (!email) {
            return failure("NotAuthorizedException", "Invalid login token.");
        }
        const std::string identityId = std::string("eu-north-1:") + "5f0c1e2d-0000-4000-8000-" +
                                       m_users.at(*email).userId.substr(2, 12);
        if (operation == "GetId") {
            if (requireString(body, "IdentityPoolId") != kIdentityPoolId) {
                return failure("ResourceNotFoundException", "IdentityPool not found.");
            }
            return ok(Json{{"IdentityId", identityId}});
        }
        if (operation == "GetCredentialsForIdentity") {
            if (requireString(body, "IdentityId") != identityId) {
                return failure("NotAuthorizedException", "Logins don't match.");
            }
            // The service writes the expiry in exponent notation ("1.797365486E9").
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                     (m_clock.utcNow() + m_tokenLifetime).time_since_epoch())
                                     .count();
            std::string digits = std::to_string(seconds);
            const std::string expiration =
                digits.substr(0, 1) + "." + digits.substr(1) + "E" + std::to_string(digits.size() - 1);
            const std::string text = R"({"Credentials":{"AccessKeyId":"ASIAFAKE)" + hexBytes(secureRandomBytes(6)) +
                                     R"(","Expiration":)" + expiration + R"(,"SecretKey":"secret-)" +
                                     hexBytes(secureRandomBytes(12)) + R"(","SessionToken":"session-)" +
                                     hexBytes(secureRandomBytes(12)) + R"("},"IdentityId":")" + identityId + R"("})";
            return FakeHttpReply::json(200, text);
        }
        return failure("UnknownOperationException", "Unknown operation " + operation);
    }

    Clock& m_clock;
    FakeHttpsServer m_server;
    std::function<FakeHttpReply(const FakeHttpRequest&)> m_otherRoutes;
    std::map<std::string, User> m_users;
    std::map<std::string, SrpExchange> m_exchanges;
    std::map<std::string, Issued> m_refreshTokens;
    std::map<std::string, bool> m_revoked;
    std::map<std::string, std::string> m_accessTokens;
    std::map<std::string, std::string> m_idTokens;
    std::map<std::string, FakeHttpReply> m_failures;
    std::map<std::string, int> m_calls;
    std::chrono::seconds m_tokenLifetime{3600};
    std::string m_session;
    std::string m_sessionEmail;
    std::string m_resetCode;
};

} // namespace kelvara::test
