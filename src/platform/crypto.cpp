#include "platform/crypto.h"

#include "core/error.h"
#include "core/hex.h"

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

QByteArray secureRandomBytes(int count) {
    QByteArray bytes(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1) {
        throw StateError("The secure random source failed.");
    }
    return bytes;
}

} // namespace kelvara
