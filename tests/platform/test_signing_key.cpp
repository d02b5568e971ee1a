#include "platform/test_signing_key.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace kelvara::test {

TestSigningKey::TestSigningKey() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!m_key) {
        throw std::runtime_error("TestSigningKey: key generation failed");
    }
}

TestSigningKey::~TestSigningKey() {
    EVP_PKEY_free(m_key);
}

std::string TestSigningKey::publicKeyBase64() const {
    QByteArray key(32, '\0');
    std::size_t size = 32;
    if (EVP_PKEY_get_raw_public_key(m_key, reinterpret_cast<unsigned char*>(key.data()), &size) != 1 || size != 32) {
        throw std::runtime_error("TestSigningKey: no raw public key");
    }
    return key.toBase64().toStdString();
}

std::string TestSigningKey::sign(const QByteArray& message) const {
    QByteArray signature(64, '\0');
    std::size_t size = 64;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.constData()),
                       static_cast<std::size_t>(message.size())) != 1) {
        throw std::runtime_error("TestSigningKey: signing failed");
    }
    return signature.toBase64().toStdString();
}

} // namespace kelvara::test
