#include "platform/update/package_signature.h"

#include "platform/strict_base64.h"

#include <openssl/evp.h>

#include <memory>

namespace kelvara {
namespace {

constexpr qsizetype kPublicKeyBytes = 32;
constexpr qsizetype kSignatureBytes = 64;

const unsigned char* bytesOf(QByteArrayView bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

} // namespace

std::optional<QByteArray> decodeEd25519PublicKey(std::string_view base64) {
    auto key = decodeStrictBase64(base64);
    if (!key || key->size() != kPublicKeyBytes) {
        return std::nullopt;
    }
    return key;
}

bool verifyEd25519(QByteArrayView publicKey, QByteArrayView message, std::string_view signatureBase64) {
    const auto signature = decodeStrictBase64(signatureBase64);
    if (publicKey.size() != kPublicKeyBytes || !signature || signature->size() != kSignatureBytes) {
        return false;
    }
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey), kPublicKeyBytes), EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    // Ed25519 signs the message itself, so the whole package is verified in one call.
    return EVP_DigestVerify(context.get(), bytesOf(*signature), kSignatureBytes, bytesOf(message),
                            static_cast<std::size_t>(message.size())) == 1;
}

} // namespace kelvara
