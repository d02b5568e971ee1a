#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <string_view>

namespace kelvara {

/// The 32 bytes of an Ed25519 public key given as standard Base64; none for any other text.
std::optional<QByteArray> decodeEd25519PublicKey(std::string_view base64);

/// True only when `signatureBase64` is the standard Base64 of a 64-byte Ed25519 signature of
/// exactly `message` under `publicKey` (32 bytes).
bool verifyEd25519(QByteArrayView publicKey, QByteArrayView message, std::string_view signatureBase64);

} // namespace kelvara
