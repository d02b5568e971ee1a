/*
 * Computes the client side of the user pool's password-verifier (SRP) sign-in. CognitoSrpClient
 * draws a secret a at construction and publishes A = g^a mod N. When the service answers with B, a
 * salt and a secret block, passwordClaim derives x from the pool name, user id and password and
 * computes the shared S. It turns S, salted with u, into a 16-byte key through HKDF, then signs
 * the pool name, user id, decoded secret block and a timestamp with HMAC-SHA256. N, g and k are
 * built once on first use; intermediate password bytes are zeroed after use.
 */
#include "cloud/aws/cognito_srp.h"

#include "core/error.h"
#include "platform/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <chrono>
#include <cstdio>

namespace kelvara::cognito_srp {
namespace {

// The hex text that groupN reads once as the modulus N.
constexpr const char* kGroupHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF";

// HKDF appends its block counter 01 to the info itself: T(1) = HMAC(PRK, info ‖ 01).
constexpr std::string_view kDerivedKeyInfo = "Caldera Derived Key";

} // namespace

// Function-local statics are initialised once, and thread-safely, on first call.
const SrpInteger& groupN() {
    static const SrpInteger value = SrpInteger::fromHex(kGroupHex);
    return value;
}

const SrpInteger& generatorG() {
    static const SrpInteger value(2);
    return value;
}

// k = H(N ‖ g), with both integers in their signed byte form.
const SrpInteger& multiplierK() {
    static const SrpInteger value = hashIntegers(groupN(), generatorG());
    return value;
}

// Concatenates the two signed byte forms, hashes them with SHA-256 and reads the digest back as an
// integer, so argument order matters.
SrpInteger hashIntegers(const SrpInteger& first, const SrpInteger& second) {
    return SrpInteger::fromBytes(sha256(first.toSignedBytes() + second.toSignedBytes()));
}

SrpInteger scramblingU(const SrpInteger& largeA, const SrpInteger& largeB) {
    return hashIntegers(largeA, largeB);
}

// x = H(salt ‖ H(poolName ‖ userId ‖ ":" ‖ password)), with no separator between the pool name and
// the user id; pool "abc", user "u1" and password "pw" hash the text "abcu1:pw".
SrpInteger passwordHashX(std::string_view poolName, std::string_view userId, std::string_view password,
                         const SrpInteger& salt) {
    QByteArray identity;
    identity.append(poolName.data(), static_cast<qsizetype>(poolName.size()));
    identity.append(userId.data(), static_cast<qsizetype>(userId.size()));
    identity.append(':');
    identity.append(password.data(), static_cast<qsizetype>(password.size()));
    QByteArray identityHash = sha256(identity);
    // The joined identity and its inner hash are overwritten as soon as they are no longer needed;
    // only x leaves the function.
    identity.fill('\0');
    SrpInteger x = SrpInteger::fromBytes(sha256(salt.toSignedBytes() + identityHash));
    identityHash.fill('\0');
    return x;
}

// HKDF with SHA-256 over S as key material, u's signed bytes as salt and the fixed info string,
// giving a 16-byte key.
QByteArray derivedKey(const SrpInteger& sharedS, const SrpInteger& scramblingU) {
    QByteArray keyMaterial = sharedS.toSignedBytes();
    QByteArray salt = scramblingU.toSignedBytes();
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* context = kdf == nullptr ? nullptr : EVP_KDF_CTX_new(kdf);
    // The context keeps its own reference to the KDF, so the fetched handle can be released here.
    EVP_KDF_free(kdf);
    if (context == nullptr) {
        throw StateError("HKDF is not available.");
    }
    // A mutable array, because OSSL_PARAM_construct_utf8_string takes a non-const pointer; a
    // length of 0 lets OpenSSL measure the string.
    char digest[] = "SHA256";
    std::array<OSSL_PARAM, 5> params{
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, keyMaterial.data(),
                                          static_cast<std::size_t>(keyMaterial.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), static_cast<std::size_t>(salt.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kDerivedKeyInfo.data()),
                                          kDerivedKeyInfo.size()),
        OSSL_PARAM_construct_end(),
    };
    QByteArray key(16, '\0');
    const int result = EVP_KDF_derive(context, reinterpret_cast<unsigned char*>(key.data()),
                                      static_cast<std::size_t>(key.size()), params.data());
    // The context is freed and S's bytes are zeroed before the result is checked, so the failure
    // path also releases them.
    EVP_KDF_CTX_free(context);
    keyMaterial.fill('\0');
    if (result != 1) {
        throw StateError("HKDF failed.");
    }
    return key;
}

// Signs poolName ‖ userId ‖ secret block bytes ‖ timestamp with the derived key and returns the
// MAC as Base64 text.
std::string passwordClaimSignature(QByteArrayView key, std::string_view poolName, std::string_view userId,
                                   QByteArrayView secretBlock, std::string_view timestamp) {
    QByteArray message;
    message.append(poolName.data(), static_cast<qsizetype>(poolName.size()));
    message.append(userId.data(), static_cast<qsizetype>(userId.size()));
    message.append(secretBlock);
    message.append(timestamp.data(), static_cast<qsizetype>(timestamp.size()));
    return hmacSha256(key, message).toBase64().toStdString();
}

// Produces "Wkd Mon D HH:MM:SS UTC YYYY": the day of the month unpadded, the time fields padded to
// two digits, so day 5 at 9:07:03 reads "5 09:07:03".
std::string timestamp(UtcTime time) {
    static constexpr std::array<const char*, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // floor, not truncation, keeps the time of day in [0, 24h) even for times before the epoch;
    // c_encoding counts Sunday as 0, matching kWeekdays.
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::seconds>(time - day)};
    const std::chrono::weekday weekday{day};
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %u %02d:%02d:%02d UTC %d", kWeekdays[weekday.c_encoding()],
                  kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(date.year()));
    return text;
}

// Keeps everything after the first underscore, so "region_Abc" gives "Abc"; an id without an
// underscore, or with nothing after it, is a FormatError.
std::string poolName(std::string_view userPoolId) {
    const auto underscore = userPoolId.find('_');
    if (underscore == std::string_view::npos || underscore + 1 == userPoolId.size()) {
        throw FormatError("The user pool id '" + std::string(userPoolId) + "' has no pool name after '_'.");
    }
    return std::string(userPoolId.substr(underscore + 1));
}

} // namespace kelvara::cognito_srp

namespace kelvara {

// The secret a is 128 random bytes read as an integer.
CognitoSrpClient::CognitoSrpClient(std::string userPoolId)
    : CognitoSrpClient(std::move(userPoolId), SrpInteger::fromBytes(secureRandomBytes(128))) {}

CognitoSrpClient::CognitoSrpClient(std::string userPoolId, SrpInteger smallA)
    : m_poolName(cognito_srp::poolName(userPoolId)), m_smallA(std::move(smallA)),
      m_largeA(cognito_srp::generatorG().modPow(m_smallA, cognito_srp::groupN())) {
    // An A of zero would be rejected by the exchange, so it is refused at construction.
    if (m_largeA.isZero()) {
        throw StateError("The password-verifier secret is unusable.");
    }
}

std::string CognitoSrpClient::largeAHex() const {
    return m_largeA.toHex();
}

QByteArray CognitoSrpClient::passwordAuthenticationKey(std::string_view userIdForSrp, std::string_view password,
                                                       std::string_view srpBHex, std::string_view saltHex) const {
    using namespace cognito_srp;
    const SrpInteger largeB = SrpInteger::fromHex(srpBHex, "SRP_B challenge parameter");
    const SrpInteger salt = SrpInteger::fromHex(saltHex, "SALT challenge parameter");
    // B must be non-negative and not a multiple of N, and u must not be zero; each case is refused
    // as an invalid SRP_B.
    if (largeB.isNegative() || largeB.mod(groupN()).isZero()) {
        throw StateError("The identity service sent an invalid SRP_B.");
    }
    const SrpInteger u = scramblingU(m_largeA, largeB);
    if (u.isZero()) {
        throw StateError("The identity service sent an invalid SRP_B.");
    }
    const SrpInteger x = passwordHashX(m_poolName, userIdForSrp, password, salt);
    // S = (B - k·g^x)^(a + u·x) mod N; the base is reduced into [0, N), the exponent is not.
    const SrpInteger base = (largeB - multiplierK() * generatorG().modPow(x, groupN())).mod(groupN());
    // The exponent a + u·x is used unreduced; modPow takes it at full size.
    const SrpInteger sharedS = base.modPow(m_smallA + u * x, groupN());
    return derivedKey(sharedS, u);
}

SrpPasswordClaim CognitoSrpClient::passwordClaim(std::string_view userIdForSrp, std::string_view password,
                                                 std::string_view srpBHex, std::string_view saltHex,
                                                 std::string_view secretBlockBase64, UtcTime now) const {
    // With AbortOnBase64DecodingErrors, any invalid character gives a failed result, which is
    // tested next.
    const auto secretBlock = QByteArray::fromBase64Encoding(
        QByteArray(secretBlockBase64.data(), static_cast<qsizetype>(secretBlockBase64.size())),
        QByteArray::AbortOnBase64DecodingErrors);
    if (!secretBlock) {
        throw FormatError("The SECRET_BLOCK challenge parameter is not Base64.");
    }
    QByteArray key = passwordAuthenticationKey(userIdForSrp, password, srpBHex, saltHex);
    // The claim carries the secret block as the Base64 text received, while the signature covers
    // its decoded bytes.
    SrpPasswordClaim claim{
        .userIdForSrp = std::string(userIdForSrp),
        .secretBlock = std::string(secretBlockBase64),
        .timestamp = cognito_srp::timestamp(now),
        .signature = {},
    };
    claim.signature = cognito_srp::passwordClaimSignature(key, m_poolName, userIdForSrp, *secretBlock, claim.timestamp);
    // The key is zeroed once the signature has been made; only the Base64 signature leaves.
    key.fill('\0');
    return claim;
}

} // namespace kelvara
