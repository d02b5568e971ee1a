#pragma once

#include "core/utc_time.h"
#include "cloud/aws/srp_integer.h"

#include <QByteArray>
#include <QByteArrayView>

#include <string>
#include <string_view>

namespace kelvara {

/// The user pool's password-verifier exchange (SRP-6a over the 3072-bit group, SHA-256). Every
/// hashed integer uses the minimal two's-complement encoding (`SrpInteger::toSignedBytes`);
/// fixed-length padding would make some logins fail.
namespace cognito_srp {

const SrpInteger& groupN();
const SrpInteger& generatorG();
/// k = H(N ‖ g) over the signed encodings.
const SrpInteger& multiplierK();

/// H of the concatenated signed encodings, read back as an unsigned integer.
SrpInteger hashIntegers(const SrpInteger& first, const SrpInteger& second);
/// u = H(A ‖ B).
SrpInteger scramblingU(const SrpInteger& largeA, const SrpInteger& largeB);
/// x = H(salt ‖ H(poolName ‖ userId ‖ ":" ‖ password)).
SrpInteger passwordHashX(std::string_view poolName, std::string_view userId, std::string_view password,
                         const SrpInteger& salt);
/// The 16-byte key: HKDF-SHA256 with salt = u, key material = S and info "Caldera Derived Key".
QByteArray derivedKey(const SrpInteger& sharedS, const SrpInteger& scramblingU);
/// Base64 HMAC-SHA256 under `key` of poolName ‖ userId ‖ secret block ‖ timestamp.
std::string passwordClaimSignature(QByteArrayView key, std::string_view poolName, std::string_view userId,
                                   QByteArrayView secretBlock, std::string_view timestamp);
/// "ddd MMM D HH:mm:ss UTC yyyy" in English, the day without padding ("Tue Dec 1 09:05:07 UTC 2026").
std::string timestamp(UtcTime time);
/// The pool name the exchange hashes: the pool id after its "_" ("eu-north-1_AbC" gives "AbC").
std::string poolName(std::string_view userPoolId);

} // namespace cognito_srp

/// What the client sends back for the PASSWORD_VERIFIER challenge.
struct SrpPasswordClaim {
    std::string userIdForSrp;
    std::string secretBlock; ///< as received (Base64)
    std::string timestamp;
    std::string signature; ///< Base64
};

/// One client side of the exchange: a fresh secret a per sign-in.
class CognitoSrpClient {
public:
    /// A random 128-byte secret.
    explicit CognitoSrpClient(std::string userPoolId);
    /// A given secret (known-answer tests).
    CognitoSrpClient(std::string userPoolId, SrpInteger smallA);

    /// SRP_A: lower-case hexadecimal without leading zeros.
    std::string largeAHex() const;

    /// The 16-byte key from the challenge's SRP_B and SALT; refuses a B ≡ 0 or u = 0 (a forged
    /// challenge) with a StateError.
    QByteArray passwordAuthenticationKey(std::string_view userIdForSrp, std::string_view password,
                                         std::string_view srpBHex, std::string_view saltHex) const;

    /// The whole answer to a PASSWORD_VERIFIER challenge at `now`.
    SrpPasswordClaim passwordClaim(std::string_view userIdForSrp, std::string_view password, std::string_view srpBHex,
                                   std::string_view saltHex, std::string_view secretBlockBase64, UtcTime now) const;

private:
    std::string m_poolName;
    SrpInteger m_smallA;
    SrpInteger m_largeA;
};

} // namespace kelvara
