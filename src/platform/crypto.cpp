#include "platform/crypto.h"

#include "core/error.h"
#include "core/hex.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace kelvara {

QByteArray sha256(QByteArrayView bytes) {
    QByteArray digest(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::size_t>(bytes.size()),
           reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

std::string sha256Hex(QByteArrayView bytes) {
    return hexBytes(sha256(bytes));
}

QByteArray hmacSha256(QByteArrayView key, QByteArrayView data) {
    QByteArray mac(32, '\0');
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), static_cast<std::size_t>(data.size()),
             reinterpret_cast<unsigned char*>(mac.data()), &length) == nullptr ||
        length != 32) {
        throw StateError("HMAC-SHA256 failed.");
    }
    return mac;
}

QByteArray secureRandomBytes(int count) {
    QByteArray bytes(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1) {
        throw StateError("The secure random source failed.");
    }
    return bytes;
}

} // namespace kelvara
