#include "cloud/aws/srp_integer.h"

#include "core/error.h"

#include <openssl/bn.h>

#include <string>

namespace kelvara {
namespace {

BIGNUM* checked(BIGNUM* value) {
    if (value == nullptr) {
        throw StateError("Big-number arithmetic failed.");
    }
    return value;
}

void check(int result) {
    if (result != 1) {
        throw StateError("Big-number arithmetic failed.");
    }
}

struct Context {
    BN_CTX* ctx = checked_ctx();
    ~Context() { BN_CTX_free(ctx); }
    static BN_CTX* checked_ctx() {
        BN_CTX* c = BN_CTX_secure_new();
        if (c == nullptr) {
            throw StateError("Big-number arithmetic failed.");
        }
        return c;
    }
};

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

void SrpInteger::Free::operator()(bignum_st* value) const {
    BN_clear_free(value);
}

SrpInteger::SrpInteger() : m_value(checked(BN_new())) {}

SrpInteger::SrpInteger(unsigned long value) : SrpInteger() {
    check(BN_set_word(m_value.get(), value));
}

SrpInteger::SrpInteger(bignum_st* owned) : m_value(checked(owned)) {}

SrpInteger::SrpInteger(const SrpInteger& other) : m_value(checked(BN_dup(other.get()))) {}

SrpInteger& SrpInteger::operator=(const SrpInteger& other) {
    if (this != &other) {
        m_value.reset(checked(BN_dup(other.get())));
    }
    return *this;
}

SrpInteger::~SrpInteger() = default;

SrpInteger SrpInteger::fromHex(std::string_view text, std::string_view what) {
    const bool negative = !text.empty() && text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    // BN_hex2bn reads a prefix and stops silently, so the whole text is checked first.
    bool valid = !digits.empty() && digits.size() <= 16384;
    for (const char c : digits) {
        valid = valid && isHexDigit(c);
    }
    if (!valid) {
        throw FormatError("The " + std::string(what) + " is not hexadecimal.");
    }
    const std::string owned(text);
    BIGNUM* value = nullptr;
    if (BN_hex2bn(&value, owned.c_str()) != static_cast<int>(owned.size())) {
        BN_clear_free(value);
        throw FormatError("The " + std::string(what) + " is not hexadecimal.");
    }
    return SrpInteger(value);
}

SrpInteger SrpInteger::fromBytes(QByteArrayView bytes) {
    return SrpInteger(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

std::string SrpInteger::toHex() const {
    char* text = BN_bn2hex(get());
    if (text == nullptr) {
        throw StateError("Big-number arithmetic failed.");
    }
    std::string result(text);
    OPENSSL_free(text);
    // OpenSSL writes upper case with whole bytes ("0A"); the service's form has neither.
    std::string out;
    out.reserve(result.size());
    std::size_t start = 0;
    if (!result.empty() && result.front() == '-') {
        out.push_back('-');
        start = 1;
    }
    while (start + 1 < result.size() && result[start] == '0') {
        ++start;
    }
    for (std::size_t i = start; i < result.size(); ++i) {
        const char c = result[i];
        out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

QByteArray SrpInteger::toSignedBytes() const {
    if (!isNegative()) {
        const int size = BN_num_bytes(get());
        QByteArray magnitude(size, '\0');
        BN_bn2bin(get(), reinterpret_cast<unsigned char*>(magnitude.data()));
        if (magnitude.isEmpty() || (static_cast<unsigned char>(magnitude.front()) & 0x80) != 0) {
            magnitude.prepend('\0');
        }
        return magnitude;
    }
    // Two's complement of -m in n bytes is 2^(8n) - m, with the smallest n whose top bit is set.
    SrpInteger magnitude(*this);
    BN_set_negative(magnitude.m_value.get(), 0);
    int bytes = BN_num_bytes(magnitude.get());
    SrpInteger limit;
    for (;;) {
        check(BN_lshift(limit.m_value.get(), SrpInteger(1).get(), 8 * bytes - 1));
        // -m fits n bytes when m <= 2^(8n-1).
        if (BN_cmp(magnitude.get(), limit.get()) <= 0) {
            break;
        }
        ++bytes;
    }
    SrpInteger modulus;
    check(BN_lshift(modulus.m_value.get(), SrpInteger(1).get(), 8 * bytes));
    const SrpInteger complement = modulus - magnitude;
    QByteArray out(bytes, '\0');
    check(BN_bn2binpad(complement.get(), reinterpret_cast<unsigned char*>(out.data()), bytes) == bytes ? 1 : 0);
    return out;
}

bool SrpInteger::isZero() const {
    return BN_is_zero(get()) == 1;
}

bool SrpInteger::isNegative() const {
    return BN_is_negative(get()) == 1;
}

int SrpInteger::compare(const SrpInteger& other) const {
    return BN_cmp(get(), other.get());
}

SrpInteger SrpInteger::operator+(const SrpInteger& other) const {
    SrpInteger result;
    check(BN_add(result.m_value.get(), get(), other.get()));
    return result;
}

SrpInteger SrpInteger::operator-(const SrpInteger& other) const {
    SrpInteger result;
    check(BN_sub(result.m_value.get(), get(), other.get()));
    return result;
}

SrpInteger SrpInteger::operator*(const SrpInteger& other) const {
    Context context;
    SrpInteger result;
    check(BN_mul(result.m_value.get(), get(), other.get(), context.ctx));
    return result;
}

SrpInteger SrpInteger::mod(const SrpInteger& modulus) const {
    Context context;
    SrpInteger result;
    check(BN_nnmod(result.m_value.get(), get(), modulus.get(), context.ctx));
    return result;
}

SrpInteger SrpInteger::modPow(const SrpInteger& exponent, const SrpInteger& modulus) const {
    if (exponent.isNegative()) {
        throw StateError("Big-number arithmetic failed.");
    }
    const SrpInteger base = mod(modulus);
    Context context;
    SrpInteger result;
    // The exponents here are secret (a, b, x), so the constant-time path is used.
    SrpInteger secretExponent(exponent);
    BN_set_flags(secretExponent.m_value.get(), BN_FLG_CONSTTIME);
    check(BN_mod_exp(result.m_value.get(), base.get(), secretExponent.get(), modulus.get(), context.ctx));
    return result;
}

} // namespace kelvara
