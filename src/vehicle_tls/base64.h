#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvara::vehicle_tls {

using Bytes = std::vector<unsigned char>;

/// Standard Base64 with padding, on one line.
std::string encodeBase64(const unsigned char* data, std::size_t size);
/// Appends the Base64 text of `data` to `text`.
void appendBase64(std::string& text, const unsigned char* data, std::size_t size);
inline std::string encodeBase64(const Bytes& bytes) {
    return encodeBase64(bytes.data(), bytes.size());
}

/// Decodes standard Base64 strictly: only the alphabet, a length that is a multiple of four and
/// padding only at the end. Anything else throws a Base64 WorkerError.
Bytes decodeBase64Strict(std::string_view text);

} // namespace kelvara::vehicle_tls
