#include "platform/update/package_download.h"

#include "core/atomic_file.h"
#include "core/posix_file.h"
#include "platform/update/package_signature.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kelvara {
namespace {

std::filesystem::path makePrivateFolder(const std::filesystem::path& parent) {
    std::string pattern = (parent / "kelvara-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        detail::throwFileError("Cannot create the update folder", parent, errno);
    }
    return pattern;
}

void writeNewFile(const std::filesystem::path& path, const QByteArray& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        detail::throwFileError("Cannot create the update package", path, errno);
    }
    try {
        detail::writeAll(fd, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) {
        detail::throwFileError("Cannot write the update package", path, errno);
    }
}

HttpRequest packageRequest(const AppcastItem& item, std::int64_t cap, std::chrono::milliseconds deadline) {
    HttpRequest request;
    request.url = item.url;
    request.timeout = deadline;
    request.maxResponseBytes = cap;
    return request;
}

/// The size the download may reach: the announced length, which must itself be within the cap.
std::int64_t downloadCap(const AppcastItem& item, const PackageDownloadLimits& limits) {
    if (item.length && *item.length > limits.maxBytes) {
        throw HttpClientError("The update package (" + std::to_string(*item.length) + " bytes) exceeds " +
                              std::to_string(limits.maxBytes) + " bytes.");
    }
    return item.length.value_or(limits.maxBytes);
}

void checkReceived(const HttpResponse& response, const AppcastItem& item) {
    if (response.status != 200) {
        throw HttpClientError("The update download answered HTTP " + std::to_string(response.status) + ".");
    }
    const auto received = static_cast<std::int64_t>(response.body.size());
    if (item.length && received != *item.length) {
        throw FormatError("The update package is incomplete (" + std::to_string(received) + " of " +
                          std::to_string(*item.length) + " bytes).");
    }
}

/// Writes the package and verifies what is on disk, which is what the installer will read.
void storeVerified(const DownloadedPackage& package, const QByteArray& body, const QByteArray& publicKey,
                   const std::string& signature) {
    writeNewFile(package.file, body);
    const auto written = readFile(package.file);
    if (!verifyEd25519(publicKey, QByteArrayView(written.data(), static_cast<qsizetype>(written.size())), signature)) {
        throw FormatError("The update package's signature does not verify.");
    }
}

} // namespace

void DownloadedPackage::remove() const {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

[[nodiscard]] QCoro::Task<DownloadedPackage> downloadVerifiedPackage(HttpClient& client, AppcastItem item,
                                                                     QByteArray publicKey, std::filesystem::path parent,
                                                                     PackageDownloadLimits limits) {
    requireSecureUrl(item.url);
    const auto cap = downloadCap(item, limits);
    auto sendTask = client.send(packageRequest(item, cap, limits.deadline));
    const auto response = co_await std::move(sendTask);
    checkReceived(response, item);
    DownloadedPackage package;
    package.folder = makePrivateFolder(parent);
    package.file = package.folder / ("kelvara-update-" + item.version + ".deb");
    try {
        storeVerified(package, response.body, publicKey, item.edSignature);
    } catch (...) {
        package.remove();
        throw;
    }
    co_return package;
}

} // namespace kelvara
