/*
 * Emulates the user pool and identity pool as JSON 1.1 calls on a loopback HTTPS server, keeping
 * every account, token and pending exchange in memory. Each request reaches handle() through the
 * server's handler and is routed by its x-amz-target header, first to injected replies, then to
 * the user-pool or identity-pool dispatch. A sign-in takes two calls: InitiateAuth stores an
 * SrpExchange under its secret block, and RespondToAuthChallenge consumes it, checks the client's
 * proof and issues tokens. Tokens issued here are remembered in maps, so GetUser, refresh, GetId
 * and GetCredentialsForIdentity accept only tokens this service handed out.
 */
#include "localcloud/local_identity_service.h"

#include "core/hex.h"
#include "cloud/aws/cognito_srp.h"
#include "localcloud/unsigned_jwt.h"
#include "platform/crypto.h"

#include <regex>
#include <set>

namespace kelvara::localcloud {
namespace {

/// A password proof is signed for the moment it is sent; one signed further from the service's
/// clock than this is refused, as a replayed one would be.
constexpr std::chrono::minutes kTimestampTolerance{5};
/// SRP_A of the 3072-bit group has at most 768 hex digits; a little slack for leading zeros.
constexpr std::size_t kMaxSrpAHexDigits = 1024;
// Applied both to a password set by ConfirmForgotPassword and to one set in answer to
// NEW_PASSWORD_REQUIRED; a password of exactly eight characters passes.
constexpr std::size_t kMinPasswordLength = 8;

// Builds the error body the client parses: "__type" is the given type behind the
// "com.amazonaws.cognito#" prefix. The status defaults to 400.
HttpReply failure(const std::string& type, const std::string& message, int status = 400) {
    return HttpReply::json(status,
                           dumpCompact(Json{{"__type", "com.amazonaws.cognito#" + type}, {"message", message}}));
}

HttpReply ok(const Json& body) {
    return HttpReply::json(200, dumpCompact(body));
}

HttpReply weakPassword() {
    return failure("InvalidPasswordException", "Password does not conform to policy: Password not long enough");
}

HttpReply unknownUser() {
    return failure("UserNotFoundException", "Username/client id combination not found.");
}

HttpReply wrongPassword() {
    return failure("NotAuthorizedException", "Incorrect username or password.");
}

// The pool name that enters the SRP password hash and the claim signature; it is derived from
// kUserPoolId, so the client must be configured with the same pool id.
std::string poolName() {
    return cognito_srp::poolName(LocalIdentityService::kUserPoolId);
}

// Recomputes the verifier v = g^x mod N from the stored plain password and salt on every call.
// Because nothing is cached, a password changed by a reset or a new-password answer takes effect
// at the next sign-in.
SrpInteger verifierOf(const LocalIdentityService::User& account) {
    using namespace cognito_srp;
    const auto x = passwordHashX(poolName(), account.userId, account.password, SrpInteger::fromHex(account.saltHex));
    return generatorG().modPow(x, groupN());
}

/// The app client allows the password-verifier sign-in and refreshes only.
HttpReply refusedFlow(const std::string& flow) {
    static const std::set<std::string> otherFlows{"USER_PASSWORD_AUTH", "CUSTOM_AUTH", "USER_AUTH", "ADMIN_NO_SRP_AUTH",
                                                  "ADMIN_USER_PASSWORD_AUTH"};
    if (otherFlows.count(flow) > 0) {
        return failure("InvalidParameterException", flow + " flow not enabled for this client");
    }
    return failure("InvalidParameterException", "Value at 'authFlow' failed to satisfy constraint: Member must "
                                                "satisfy enum value set.");
}

HttpReply invalidTimestamp() {
    return failure("InvalidParameterException", "TIMESTAMP format is invalid.");
}

/// The moment a TIMESTAMP names; none unless it is a real date in the client's exact format,
/// its weekday included (the format written back must give the same text).
std::optional<UtcTime> timestampTime(const std::string& timestamp) {
    // Capture groups: 1 month, 2 day (one or two digits, no leading zero), 3 hour, 4 minute, 5
    // second, 6 year. The weekday is matched but not captured; the round trip below checks it.
    static const std::regex shape(
        "(?:Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([1-9][0-9]?) "
        "([0-9]{2}):([0-9]{2}):([0-9]{2}) UTC ([0-9]{4})");
    static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::smatch parts;
    if (!std::regex_match(timestamp, parts, shape)) {
        return std::nullopt;
    }
    const auto number = [&](std::size_t group) { return static_cast<unsigned>(std::stoul(parts[group].str())); };
    // Each month name takes three characters of kMonths, so its offset divided by three gives the
    // index; "Mar" is found at 6, and 6 / 3 + 1 gives month 3.
    const auto month = static_cast<unsigned>(kMonths.find(parts[1].str()) / 3 + 1);
    const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(number(6))}, std::chrono::month{month},
                                           std::chrono::day{number(2)}};
    const UtcTime time = std::chrono::sys_days{date} + std::chrono::hours{number(3)} + std::chrono::minutes{number(4)} +
                         std::chrono::seconds{number(5)};
    // date.ok() refuses days the month does not have. Formatting the time back and comparing the
    // text refuses a wrong weekday and any hour, minute or second that carried over into the next
    // unit.
    if (!date.ok() || cognito_srp::timestamp(time) != timestamp) {
        return std::nullopt;
    }
    return time;
}

/// The service writes the expiry in exponent notation ("1.797365486E9").
std::string exponentNotation(std::int64_t seconds) {
    // Example: 1797365486 has ten digits, so the result is "1." followed by the nine digits after
    // the first, then "E9".
    const std::string digits = std::to_string(seconds);
    return digits.substr(0, 1) + "." + digits.substr(1) + "E" + std::to_string(digits.size() - 1);
}

} // namespace

// The handler captures this. The service can be neither copied nor moved, because its
// LocalHttpsServer member deletes its copy operations, so the pointer stays valid for as long as
// the server can call the handler.
LocalIdentityService::LocalIdentityService(ServerCertificate certificate, Clock& clock, LocalHttpsServerOptions options)
    : m_clock(clock), m_server(std::move(certificate), options) {
    m_server.setHandler([this](const HttpRequestSeen& request) { return handle(request); });
}

Json LocalIdentityService::cloudConfiguration() const {
    // Only the default sign-in flow is written as literal JSON; regions, pool ids, the client id
    // and both endpoints are filled in below from the constants and from this server's origin.
    Json document = parseJson(R"({"auth": {"plugins": {"awsCognitoAuthPlugin": {
        "Auth": {"Default": {"authenticationFlowType": "USER_SRP_AUTH"}}}}}})");
    auto& plugin = document["auth"]["plugins"]["awsCognitoAuthPlugin"];
    plugin["CognitoUserPool"]["Default"]["Region"] = kRegion;
    plugin["CredentialsProvider"]["CognitoIdentity"]["Default"]["Region"] = kRegion;
    plugin["CognitoUserPool"]["Default"]["PoolId"] = kUserPoolId;
    plugin["CognitoUserPool"]["Default"]["AppClientId"] = kAppClientId;
    plugin["CognitoUserPool"]["Default"]["Endpoint"] = m_server.origin() + "/";
    plugin["CredentialsProvider"]["CognitoIdentity"]["Default"]["PoolId"] = kIdentityPoolId;
    plugin["CredentialsProvider"]["CognitoIdentity"]["Default"]["Endpoint"] = m_server.origin() + "/";
    return document;
}

// Accounts are keyed by e-mail, so adding an e-mail that already exists replaces that account and
// its password. The returned reference points into the std::map and stays valid while other
// accounts are added.
LocalIdentityService::User& LocalIdentityService::addUser(User user) {
    if (user.userId.empty()) {
        user.userId = "u-" + hexBytes(secureRandomBytes(8));
    }
    if (user.saltHex.empty()) {
        user.saltHex = SrpInteger::fromBytes(secureRandomBytes(16)).toHex();
    }
    // Copied before the move, because moving the user may leave user.email empty before it is used
    // as the key.
    const std::string email = user.email;
    return m_users[email] = std::move(user);
}

LocalIdentityService::User* LocalIdentityService::user(const std::string& email) {
    const auto found = m_users.find(email);
    return found == m_users.end() ? nullptr : &found->second;
}

// A token is accepted only when it is in m_idTokens and its "exp" claim lies after the clock's
// current second; an "exp" equal to now counts as expired.
std::optional<std::string> LocalIdentityService::emailOfIdToken(const std::string& idToken) const {
    const auto found = m_idTokens.find(idToken);
    if (found == m_idTokens.end()) {
        return std::nullopt;
    }
    const Json claims = unsignedJwtClaims(idToken);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(m_clock.utcNow().time_since_epoch()).count();
    if (claims["exp"].get<std::int64_t>() <= now) {
        return std::nullopt;
    }
    return found->second;
}

void LocalIdentityService::failNext(const std::string& operation, int status, const std::string& type,
                                    const std::string& message) {
    // The type is written as given, without the prefix that failure() adds. Queued in the same
    // per-operation deque as answerNext, so both kinds are served in the order they were added.
    answerNext(operation, HttpReply::json(status, dumpCompact(Json{{"__type", type}, {"message", message}})));
}

void LocalIdentityService::answerNext(const std::string& operation, HttpReply reply) {
    m_injected[operation].push_back(std::move(reply));
}

int LocalIdentityService::calls(const std::string& operation) const {
    const auto found = m_calls.find(operation);
    return found == m_calls.end() ? 0 : found->second;
}

// Reads the server's recorded requests, so the result is empty when recordRequests is off.
// Requests that were refused or answered by an injected reply are included as well.
std::vector<Json> LocalIdentityService::bodies(const std::string& operation) const {
    std::vector<Json> result;
    for (const auto& request : m_server.requests()) {
        if (request.header("x-amz-target").value_or("").ends_with("." + operation)) {
            result.push_back(parseJson(request.body.toStdString()));
        }
    }
    return result;
}

HttpReply LocalIdentityService::handle(const HttpRequestSeen& request) {
    // A request without x-amz-target goes to the other routes when a handler for them is set.
    // Without one it is treated as a call with an empty operation and ends as
    // UnknownOperationException.
    const auto target = request.header("x-amz-target").value_or("");
    if (target.empty() && m_otherRoutes) {
        return m_otherRoutes(request);
    }
    const auto dot = target.find('.');
    const std::string service = target.substr(0, dot);
    const std::string operation = dot == std::string::npos ? "" : target.substr(dot + 1);
    // Counted before any check, so calls() also counts requests refused for their method or
    // content type and those answered by an injected reply.
    ++m_calls[operation];
    if (request.method != "POST" || request.header("content-type") != "application/x-amz-json-1.1") {
        return failure("SerializationException", "Expected a JSON 1.1 POST.");
    }
    // Injected replies are served only to requests that pass the method and content-type check,
    // and before the body is parsed, so even an unparsable body receives the injected reply.
    if (const auto injected = m_injected.find(operation); injected != m_injected.end() && !injected->second.empty()) {
        auto reply = std::move(injected->second.front());
        injected->second.pop_front();
        return reply;
    }
    try {
        const Json body = parseJson(request.body.toStdString());
        if (!body.is_object()) {
            return failure("SerializationException", "The request body is not a JSON object.");
        }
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

HttpReply LocalIdentityService::userPool(const std::string& operation, const Json& body) {
    if (operation == "InitiateAuth") {
        // The client id is checked before the flow, so a wrong client id with any flow gets
        // ResourceNotFoundException.
        if (requireString(body, "ClientId") != kAppClientId) {
            return failure("ResourceNotFoundException", "User pool client does not exist.");
        }
        const auto flow = requireString(body, "AuthFlow");
        const auto& parameters = requireObject(body, "AuthParameters");
        if (flow == "USER_SRP_AUTH") {
            return initiateSrp(parameters);
        }
        // Both spellings of the refresh flow take the same path.
        if (flow == "REFRESH_TOKEN_AUTH" || flow == "REFRESH_TOKEN") {
            return refresh(requireString(parameters, "REFRESH_TOKEN"));
        }
        return refusedFlow(flow);
    }
    if (operation == "RespondToAuthChallenge") {
        return respond(body);
    }
    if (operation == "GetUser") {
        return getUser(requireString(body, "AccessToken"));
    }
    if (operation == "ForgotPassword") {
        return forgotPassword(body);
    }
    if (operation == "ConfirmForgotPassword") {
        return confirmForgotPassword(body);
    }
    if (operation == "RevokeToken") {
        return revokeToken(body);
    }
    return failure("UnknownOperationException", "Unknown operation " + operation);
}

HttpReply LocalIdentityService::forgotPassword(const Json& body) {
    if (!user(requireString(body, "Username"))) {
        return unknownUser();
    }
    // One code is held for the whole service: a new request replaces the previous one, and a later
    // confirmation checks against whichever code is current. Example: a random byte of 2 gives 2 *
    // 3517 = 7034, and 100000 + 7034 gives "107034".
    m_resetCode = std::to_string(100000 + (byteAt(secureRandomBytes(1), 0) * 3517) % 900000);
    return ok(Json{{"CodeDeliveryDetails",
                    {{"AttributeName", "email"}, {"DeliveryMedium", "EMAIL"}, {"Destination", "a***@e***"}}}});
}

HttpReply LocalIdentityService::confirmForgotPassword(const Json& body) {
    User* account = user(requireString(body, "Username"));
    if (!account) {
        return unknownUser();
    }
    // The code is checked before the password length, and it is cleared only after a successful
    // change, so a weak new password leaves the same code usable for another attempt.
    if (m_resetCode.empty() || requireString(body, "ConfirmationCode") != m_resetCode) {
        return failure("CodeMismatchException", "Invalid verification code provided, please try again.");
    }
    const auto password = requireString(body, "Password");
    if (password.size() < kMinPasswordLength) {
        return weakPassword();
    }
    account->password = password;
    m_resetCode.clear();
    return ok(Json::object());
}

HttpReply LocalIdentityService::revokeToken(const Json& body) {
    const auto token = requireString(body, "Token");
    // Revoking a token this service never issued still answers success with an empty object. A
    // revoked token stays in m_refreshTokens with its flag set, so refresh() can still report that
    // it has been revoked.
    if (const auto found = m_refreshTokens.find(token); found != m_refreshTokens.end()) {
        found->second.revoked = true;
        m_revoked[token] = true;
    }
    return ok(Json::object());
}

HttpReply LocalIdentityService::initiateSrp(const Json& parameters) {
    const auto email = requireString(parameters, "USERNAME");
    const User* account = user(email);
    if (!account) {
        // The service does not tell a missing account from a wrong password at sign-in.
        return wrongPassword();
    }
    using namespace cognito_srp;
    const auto largeAHex = requireString(parameters, "SRP_A");
    // The length is checked before parsing, so an overlong SRP_A is refused without converting it
    // into a big integer.
    if (largeAHex.size() > kMaxSrpAHexDigits) {
        return failure("InvalidParameterException", "Invalid SRP_A.");
    }
    const auto largeA = SrpInteger::fromHex(largeAHex);
    // An A that is zero mod N would make the shared secret independent of the password, so it is
    // refused.
    if (largeA.mod(groupN()).isZero()) {
        return failure("InvalidParameterException", "Invalid SRP_A.");
    }
    const auto verifier = verifierOf(*account);
    const auto smallB = SrpInteger::fromBytes(secureRandomBytes(128));
    // B = (k * v + g^b) mod N, with b drawn from 128 random bytes for each sign-in.
    const auto largeB = (multiplierK() * verifier + generatorG().modPow(smallB, groupN())).mod(groupN());
    const auto secretBlock = secureRandomBytes(48);
    // Keyed by the secret block the answer must echo, so that sign-ins of one account may interleave.
    m_exchanges[secretBlock.toBase64().toStdString()] = SrpExchange{email, largeA, smallB, largeB, secretBlock};
    return ok(Json{{"ChallengeName", "PASSWORD_VERIFIER"},
                   {"ChallengeParameters",
                    {{"SALT", account->saltHex},
                     {"SECRET_BLOCK", secretBlock.toBase64().toStdString()},
                     {"SRP_B", largeB.toHex()},
                     {"USERNAME", account->userId},
                     {"USER_ID_FOR_SRP", account->userId}}}});
}

HttpReply LocalIdentityService::respond(const Json& body) {
    const auto challenge = requireString(body, "ChallengeName");
    const auto& responses = requireObject(body, "ChallengeResponses");
    const auto userId = requireString(responses, "USERNAME");
    if (challenge == "PASSWORD_VERIFIER") {
        return verifyPassword(userId, responses, body.contains("Session"));
    }
    if (challenge == "NEW_PASSWORD_REQUIRED") {
        return answerNewPassword(userId, body);
    }
    return failure("InvalidParameterException", "Unsupported challenge " + challenge);
}

// The exchange is found through the echoed secret block and erased before any other check, so each
// InitiateAuth allows exactly one answer; a wrong proof forces a new InitiateAuth.
HttpReply LocalIdentityService::verifyPassword(const std::string& userId, const Json& responses, bool hasSession) {
    if (hasSession) {
        return failure("InvalidParameterException", "PASSWORD_VERIFIER takes no session.");
    }
    const auto found = m_exchanges.find(requireString(responses, "PASSWORD_CLAIM_SECRET_BLOCK"));
    if (found == m_exchanges.end()) {
        return wrongPassword();
    }
    const SrpExchange exchange = found->second;
    m_exchanges.erase(found);
    const User& account = m_users.at(exchange.email);
    if (account.userId != userId) {
        return wrongPassword();
    }
    const auto timestamp = requireString(responses, "TIMESTAMP");
    const auto signedAt = timestampTime(timestamp);
    if (!signedAt) {
        return invalidTimestamp();
    }
    // The signed time must lie within five minutes of the service clock in either direction; a
    // time outside that window gets the same answer as a wrong password.
    if (*signedAt > m_clock.utcNow() + kTimestampTolerance || *signedAt < m_clock.utcNow() - kTimestampTolerance) {
        return wrongPassword();
    }
    using namespace cognito_srp;
    const auto u = scramblingU(exchange.largeA, exchange.largeB);
    // S = (A * v^u)^b mod N, the server side of the shared secret. It equals the client's value
    // only when the client derived v from the same password and salt.
    const auto sharedS = (exchange.largeA * verifierOf(account).modPow(u, groupN())).modPow(exchange.smallB, groupN());
    const auto expected = passwordClaimSignature(derivedKey(sharedS, u), poolName(), account.userId,
                                                 exchange.secretBlock, timestamp);
    if (expected != requireString(responses, "PASSWORD_CLAIM_SIGNATURE")) {
        return wrongPassword();
    }
    // A correct proof for an account that must change its password returns a one-time session
    // instead of tokens; answerNewPassword redeems it.
    if (account.newPasswordRequired) {
        const std::string session = "session-" + hexBytes(secureRandomBytes(16));
        m_sessions[session] = account.email;
        return ok(Json{{"ChallengeName", "NEW_PASSWORD_REQUIRED"},
                       {"Session", session},
                       {"ChallengeParameters",
                        {{"USER_ID_FOR_SRP", account.userId},
                         {"requiredAttributes", "[]"},
                         {"userAttributes", R"({"email":")" + account.email + R"("})"}}}});
    }
    return authenticated(account.email, true);
}

HttpReply LocalIdentityService::answerNewPassword(const std::string& userId, const Json& body) {
    // A missing Session looks up the empty string, and no session created by verifyPassword has
    // that key, so the call is refused.
    const auto session = m_sessions.find(optionalString(body, "Session").value_or(""));
    if (session == m_sessions.end()) {
        return failure("NotAuthorizedException", "Invalid session for the user.");
    }
    User& account = m_users.at(session->second);
    if (account.userId != userId) {
        return failure("NotAuthorizedException", "Invalid session for the user.");
    }
    const auto password = requireString(requireObject(body, "ChallengeResponses"), "NEW_PASSWORD");
    // A weak password returns before the session is erased, so the client may answer the same
    // challenge again.
    if (password.size() < kMinPasswordLength) {
        return weakPassword();
    }
    account.password = password;
    account.newPasswordRequired = false;
    m_sessions.erase(session);
    return authenticated(account.email, true);
}

std::int64_t LocalIdentityService::expirySeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>((m_clock.utcNow() + m_tokenLifetime).time_since_epoch())
        .count();
}

Json LocalIdentityService::issueTokens(const std::string& email, bool withRefresh) {
    const User& account = m_users.at(email);
    // Both tokens share one "iat" and "exp", taken from the clock at the moment of issue; "exp" is
    // now plus the token lifetime.
    const auto exp = expirySeconds();
    const auto iat = std::chrono::duration_cast<std::chrono::seconds>(m_clock.utcNow().time_since_epoch()).count();
    Json idClaims{{"sub", account.userId}, {"email", account.email}, {"token_use", "id"}, {"iat", iat}, {"exp", exp}};
    if (!account.groups.is_null()) {
        idClaims["cognito:groups"] = account.groups;
    }
    // The random "jti" makes each access token unique even when two are issued in the same second
    // for the same account.
    const std::string accessToken = makeUnsignedJwt(Json{{"sub", account.userId},
                                                         {"token_use", "access"},
                                                         {"iat", iat},
                                                         {"exp", exp},
                                                         {"jti", hexBytes(secureRandomBytes(8))}});
    m_accessTokens[accessToken] = email;
    Json result{{"AccessToken", accessToken},
                {"ExpiresIn", m_tokenLifetime.count()},
                {"IdToken", makeUnsignedJwt(idClaims)},
                {"TokenType", "Bearer"}};
    if (withRefresh) {
        // Only sign-ins pass withRefresh; refresh() passes false, so a refresh returns new access
        // and ID tokens but keeps the old refresh token.
        const std::string refreshToken = "rt-" + hexBytes(secureRandomBytes(24));
        m_refreshTokens[refreshToken] = Issued{email};
        result["RefreshToken"] = refreshToken;
    }
    m_idTokens[result["IdToken"].get<std::string>()] = email;
    return result;
}

HttpReply LocalIdentityService::authenticated(const std::string& email, bool withRefresh) {
    return ok(Json{{"AuthenticationResult", issueTokens(email, withRefresh)}, {"ChallengeParameters", Json::object()}});
}

HttpReply LocalIdentityService::refresh(const std::string& refreshToken) {
    const auto found = m_refreshTokens.find(refreshToken);
    // An unknown token and a revoked one get the same answer.
    if (found == m_refreshTokens.end() || found->second.revoked) {
        return failure("NotAuthorizedException", "Refresh Token has been revoked");
    }
    return authenticated(found->second.email, false);
}

HttpReply LocalIdentityService::getUser(const std::string& accessToken) {
    const auto found = m_accessTokens.find(accessToken);
    if (found == m_accessTokens.end()) {
        return failure("NotAuthorizedException", "Invalid Access Token");
    }
    const Json claims = unsignedJwtClaims(accessToken);
    // The token must have been issued here and must not have reached its "exp" second.
    if (claims["exp"].get<std::int64_t>() <=
        std::chrono::duration_cast<std::chrono::seconds>(m_clock.utcNow().time_since_epoch()).count()) {
        return failure("NotAuthorizedException", "Access Token has expired");
    }
    const User& account = m_users.at(found->second);
    // "sub" always comes first, followed by the account's own attributes in their stored order;
    // Username is the user id, not the e-mail.
    Json attributes = Json::array({Json{{"Name", "sub"}, {"Value", account.userId}}});
    for (const auto& [name, value] : account.attributes) {
        attributes.push_back(Json{{"Name", name}, {"Value", value}});
    }
    return ok(Json{{"Username", account.userId}, {"UserAttributes", attributes}});
}

std::optional<std::string> LocalIdentityService::loginEmail(const Json& body) const {
    // Logins must hold exactly one entry, keyed by this user pool's provider name, and its token
    // must be an ID token issued here.
    const auto& logins = requireObject(body, "Logins");
    const auto provider = std::string("cognito-idp.") + kRegion + ".amazonaws.com/" + kUserPoolId;
    const auto token = optionalString(logins, provider);
    if (!token || logins.size() != 1) {
        return std::nullopt;
    }
    const auto found = m_idTokens.find(*token);
    return found == m_idTokens.end() ? std::nullopt : std::optional(found->second);
}

HttpReply LocalIdentityService::identityPool(const std::string& operation, const Json& body) {
    const auto email = loginEmail(body);
    if (!email) {
        return failure("NotAuthorizedException", "Invalid login token.");
    }
    // The identity id is derived from the user id, skipping its first two characters and taking
    // the next twelve, so GetId and GetCredentialsForIdentity compute the same value for the same
    // account.
    const std::string identityId = std::string(kRegion) + ":5f0c1e2d-0000-4000-8000-" +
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
        return credentialsFor(identityId);
    }
    return failure("UnknownOperationException", "Unknown operation " + operation);
}

HttpReply LocalIdentityService::credentialsFor(const std::string& identityId) {
    // The argument of value_or is built on every call, so random bytes are drawn even when a fixed
    // key pair is set. The session token is new on every call.
    const IssuedKeys keys = m_issuedKeys.value_or(
        IssuedKeys{"ASIAFAKE" + hexBytes(secureRandomBytes(6)), "secret-" + hexBytes(secureRandomBytes(12))});
    // Written by hand: the expiry must keep its exponent notation, which a JSON writer would not.
    const std::string text = R"({"Credentials":{"AccessKeyId":")" + keys.accessKeyId + R"(","Expiration":)" +
                             exponentNotation(expirySeconds()) + R"(,"SecretKey":")" + keys.secretKey +
                             R"(","SessionToken":"session-)" + hexBytes(secureRandomBytes(12)) +
                             R"("},"IdentityId":")" + identityId + R"("})";
    // The text goes out exactly as assembled, keeping the number notation it was written with.
    return HttpReply::json(200, text);
}

} // namespace kelvara::localcloud
