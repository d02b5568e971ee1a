#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <string>
#include <string_view>

struct bignum_st;

namespace kelvara {

/// An arbitrary-precision integer for the password-verifier exchange (OpenSSL BIGNUM). Secret
/// values are cleared when freed. Every operation that can fail throws StateError.
class SrpInteger {
public:
    SrpInteger();
    explicit SrpInteger(unsigned long value);
    SrpInteger(const SrpInteger& other);
    SrpInteger& operator=(const SrpInteger& other);
    SrpInteger(SrpInteger&&) noexcept = default;
    SrpInteger& operator=(SrpInteger&&) noexcept = default;
    ~SrpInteger();

    /// Hexadecimal text in either case, any length (odd lengths too), with an optional leading
    /// "-"; anything else is a FormatError naming `what`.
    static SrpInteger fromHex(std::string_view text, std::string_view what = "hexadecimal integer");
    /// An unsigned big-endian magnitude.
    static SrpInteger fromBytes(QByteArrayView bytes);

    /// Lower-case hexadecimal without leading zeros ("0" for zero), "-" before a negative value.
    std::string toHex() const;
    /// The minimal two's-complement big-endian form: a leading 00 byte only when the top bit of a
    /// positive value is set, no other leading zeros (what the identity service hashes).
    QByteArray toSignedBytes() const;

    bool isZero() const;
    bool isNegative() const;
    int compare(const SrpInteger& other) const;

    SrpInteger operator+(const SrpInteger& other) const;
    SrpInteger operator-(const SrpInteger& other) const;
    SrpInteger operator*(const SrpInteger& other) const;
    /// The residue in [0, modulus), also for a negative value.
    SrpInteger mod(const SrpInteger& modulus) const;
    /// this^exponent mod modulus for a non-negative exponent; the base is reduced into [0, modulus)
    /// first, the exponent is used as it stands.
    SrpInteger modPow(const SrpInteger& exponent, const SrpInteger& modulus) const;

    const bignum_st* get() const { return m_value.get(); }

private:
    struct Free {
        void operator()(bignum_st* value) const;
    };
    explicit SrpInteger(bignum_st* owned);

    std::unique_ptr<bignum_st, Free> m_value;
};

} // namespace kelvara
