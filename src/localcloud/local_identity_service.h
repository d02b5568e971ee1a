#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "cloud/aws/srp_integer.h"
#include "localcloud/local_https_server.h"

#include <QByteArray>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvara::localcloud {

/// The user pool and the identity pool on one loopback HTTPS server, in their JSON 1.1 wire
/// format. Sign-in verifies the password-verifier proof exactly as the real service does, so a
/// wrong password (or any slip in the client's arithmetic) is refused. Requests that are not
/// JSON 1.1 calls go to the other routes of the deployment served beside the pools.
class LocalIdentityService {
public:
    static constexpr const char* kUserPoolId = "eu-north-1_AbCdEf123";
    static constexpr const char* kAppClientId = "abcdefghijklmnopqrstuvwxyz";
    static constexpr const char* kIdentityPoolId = "eu-north-1:0b7c6a2e-5d1f-4c3a-9e8b-7a6f5e4d3c2b";
    static constexpr const char* kRegion = "eu-north-1";

    struct User {
        std::string email{};
        std::string password{};
        std::string userId{};  ///< USER_ID_FOR_SRP
        std::string saltHex{}; ///< as sent in SALT: lower-case, no leading zeros
        Json groups{};         ///< the "cognito:groups" claim; null: absent
        std::vector<std::pair<std::string, std::string>> attributes{}; ///< besides "sub"
        bool newPasswordRequired = false;
    };

    /// The key pair the identity pool hands out; by default a new random pair per request.
    struct IssuedKeys {
        std::string accessKeyId;
        std::string secretKey;
    };

    explicit LocalIdentityService(ServerCertificate certificate, Clock& clock = Clock::system(),
                                  LocalHttpsServerOptions options = {});

    LocalHttpsServer& server() { return m_server; }
    const LocalHttpsServer& server() const { return m_server; }
    /// Answers requests that are not JSON 1.1 calls (another API of the same deployment served
    /// beside the pools, so that a client trusts one certificate).
    void setOtherRoutes(std::function<HttpReply(const HttpRequestSeen&)> handler) {
        m_otherRoutes = std::move(handler);
    }
    /// Every identity-pool answer from now on carries this key pair (a storage emulator accepts
    /// only the one it knows).
    void setIssuedKeys(IssuedKeys keys) { m_issuedKeys = std::move(keys); }

    /// The configuration document pointing both pools at this server.
    Json cloudConfiguration() const;

    /// Adds an account; the salt and user id are made here unless given.
    User& addUser(User user);
    User* user(const std::string& email);

    /// The account of an ID token this service issued that has not expired; none otherwise.
    std::optional<std::string> emailOfIdToken(const std::string& idToken) const;

    /// The next call of `operation` answers this failure instead; failures given one after another
    /// answer the calls one after another.
    void failNext(const std::string& operation, int status, const std::string& type, const std::string& message);
    /// The next call of `operation` gets `reply` instead (in turn with the failures above).
    void answerNext(const std::string& operation, HttpReply reply);
    /// Lifetime of issued user-pool tokens and identity-pool credentials.
    void setTokenLifetime(std::chrono::seconds lifetime) { m_tokenLifetime = lifetime; }
    /// Changes the groups of the ID tokens issued from now on.
    void setGroups(const std::string& email, Json groups) { m_users.at(email).groups = std::move(groups); }

    int calls(const std::string& operation) const;
    /// The request bodies of `operation`, in order (while the server records requests).
    std::vector<Json> bodies(const std::string& operation) const;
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

    HttpReply handle(const HttpRequestSeen& request);
    HttpReply userPool(const std::string& operation, const Json& body);
    HttpReply initiateSrp(const Json& parameters);
    HttpReply respond(const Json& body);
    HttpReply verifyPassword(const std::string& userId, const Json& responses, bool hasSession);
    HttpReply answerNewPassword(const std::string& userId, const Json& body);
    HttpReply forgotPassword(const Json& body);
    HttpReply confirmForgotPassword(const Json& body);
    HttpReply revokeToken(const Json& body);
    Json issueTokens(const std::string& email, bool withRefresh);
    HttpReply authenticated(const std::string& email, bool withRefresh);
    HttpReply refresh(const std::string& refreshToken);
    HttpReply getUser(const std::string& accessToken);
    std::optional<std::string> loginEmail(const Json& body) const;
    HttpReply identityPool(const std::string& operation, const Json& body);
    HttpReply credentialsFor(const std::string& identityId);
    std::int64_t expirySeconds() const;

    Clock& m_clock;
    LocalHttpsServer m_server;
    std::function<HttpReply(const HttpRequestSeen&)> m_otherRoutes;
    std::optional<IssuedKeys> m_issuedKeys;
    std::map<std::string, User> m_users;
    std::map<std::string, SrpExchange> m_exchanges;
    std::map<std::string, Issued> m_refreshTokens;
    std::map<std::string, bool> m_revoked;
    std::map<std::string, std::string> m_accessTokens;
    std::map<std::string, std::string> m_idTokens;
    std::map<std::string, std::deque<HttpReply>> m_injected;
    std::map<std::string, int> m_calls;
    std::chrono::seconds m_tokenLifetime{3600};
    std::map<std::string, std::string> m_sessions; ///< NEW_PASSWORD_REQUIRED session → e-mail
    std::string m_resetCode;
};

} // namespace kelvara::localcloud
