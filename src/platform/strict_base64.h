#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

/// Standard Base64 with padding and nothing else (no blanks, no line breaks, no URL alphabet):
/// the one form that pin files and the worker's lines use. None for any other text.
std::optional<QByteArray> decodeStrictBase64(std::string_view text);

/// Standard Base64 with padding.
std::string encodeBase64(QByteArrayView bytes);

} // namespace kelvara
