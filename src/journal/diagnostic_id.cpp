#include "journal/diagnostic_id.h"

#include "core/hex.h"
#include "core/utc_time.h"
#include "platform/crypto.h"

#include <algorithm>
#include <chrono>

namespace kelvara {

std::string newDiagnosticId(std::string_view kind) {
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(utcNow()).time_since_epoch().count();
    return "KLV-" + std::string(kind) + "-" + std::to_string(millis) + "-" + hexBytes(secureRandomBytes(12));
}

bool isDiagnosticRecordId(std::string_view id) {
    constexpr std::string_view kPrefix = "KLV-";
    if (!id.starts_with(kPrefix)) {
        return false;
    }
    id.remove_prefix(kPrefix.size());
    if (id.starts_with("TEST-")) {
        id.remove_prefix(5);
    } else if (id.starts_with("SUPPORT-")) {
        id.remove_prefix(8);
    } else {
        return false;
    }
    const auto hyphen = id.find('-');
    if (hyphen == 0 || hyphen == std::string_view::npos) {
        return false;
    }
    const auto millis = id.substr(0, hyphen);
    const auto random = id.substr(hyphen + 1);
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto isLowerHex = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); };
    return std::all_of(millis.begin(), millis.end(), isDigit) && random.size() == 24 &&
           std::all_of(random.begin(), random.end(), isLowerHex);
}

} // namespace kelvara
