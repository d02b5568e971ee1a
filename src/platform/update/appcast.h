#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// One downloadable release of an RSS update feed (an appcast).
struct AppcastItem {
    std::string title{};
    std::string url{};                    ///< the enclosure's package address
    std::string version{};                ///< the build version, dotted decimal numbers
    std::string shortVersion{};           ///< the version shown to people
    std::optional<std::int64_t> length{}; ///< the package's size in bytes as the feed states it
    std::string edSignature{};            ///< Base64 Ed25519 signature of the whole package
    std::string os{};
};

/// Every item of the feed that has an enclosure; FormatError for a malformed feed, an item without
/// a version, a bad length or a version that is not dotted decimal numbers.
std::vector<AppcastItem> parseAppcast(const QByteArray& xml);

/// The item with the highest version among those for "linux" that is newer than `currentVersion`.
std::optional<AppcastItem> newestUpdate(const std::vector<AppcastItem>& items, std::string_view currentVersion);

/// Compares dotted decimal versions number by number; missing numbers count as 0, so "1.2" equals
/// "1.2.0". FormatError when either is not dotted decimal numbers.
int compareBuildVersions(std::string_view left, std::string_view right);

} // namespace kelvara
