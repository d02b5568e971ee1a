#pragma once

#include "platform/http/http_client.h"
#include "platform/update/appcast.h"

#include <QByteArray>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace kelvara {

struct PackageDownloadLimits {
    std::int64_t maxBytes{512LL << 20};
    std::chrono::milliseconds deadline{std::chrono::minutes(10)};
};

/// A verified package in a private folder of its own.
struct DownloadedPackage {
    std::filesystem::path folder;
    std::filesystem::path file; ///< "<folder>/kelvara-update-<version>.deb"

    /// Removes the folder and the package; never throws.
    void remove() const;
};

/// Downloads the item's package over https (any scheme only to loopback) into a new folder below
/// `parent`, within the size cap and the deadline, and checks its Ed25519 signature over the whole
/// file as written. Nothing is left behind on failure: HttpClientError for a refused address, an
/// HTTP status other than 200 or a body over the cap, TimeoutError, FormatError for a package of
/// another size than announced or one whose signature does not verify. The caller holds a share of
/// `client` across the call; nothing of it is touched after the wait.
[[nodiscard]] QCoro::Task<DownloadedPackage> downloadVerifiedPackage(HttpClient& client, AppcastItem item,
                                                                     QByteArray publicKey, std::filesystem::path parent,
                                                                     PackageDownloadLimits limits);

} // namespace kelvara
