#pragma once

#include <QByteArrayView>

#include <optional>
#include <string>

namespace kelvara {

/// The VIN that a vehicle sent in a DID reply: exactly 17 bytes, each of A-H, J-N, P, R-Z or 0-9
/// as it stands. Unlike `isValidVin` for typed text, nothing is trimmed and case is not folded,
/// because a controller that sends blanks or lower case is not sending a VIN.
std::optional<std::string> vinFromReplyBytes(QByteArrayView data);

} // namespace kelvara
