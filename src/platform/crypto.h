#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <string>

namespace kelvara {

/// SHA-256 digest (32 bytes).
QByteArray sha256(QByteArrayView bytes);

/// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256Hex(QByteArrayView bytes);

/// HMAC-SHA256 of `data` under `key` (32 bytes).
QByteArray hmacSha256(QByteArrayView key, QByteArrayView data);

/// `count` bytes from the operating system's secure random source; throws StateError if it fails.
QByteArray secureRandomBytes(int count);

} // namespace kelvara
