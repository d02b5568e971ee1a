#pragma once

#include "core/file_lock.h"
#include "core/json.h"
#include "core/serial_chain.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kelvara {

namespace detail {
/// A counter written by the queue or the journal: any JSON number, a fraction cut off and a
/// number beyond the 64-bit range taken as that range's end; 0 when absent or not a number.
std::int64_t manifestCounter(const Json& manifest, std::string_view key);
/// Writes the counter plus one. A counter that has no room for one more (2^63 − 1, or a number
/// such as 1e300 that only an edited or damaged file holds) restarts at 1 and the answer is
/// false, so that the caller can say so: the counters only count failures and tell changes
/// apart, which a restart still does.
[[nodiscard]] bool advanceManifestCounter(Json& manifest, std::string_view key);

SerialChain& diagnosticManifestChain();
/// The chain key of a file: its absolute, normalised path.
std::string diagnosticManifestKey(const std::filesystem::path& file);

/// A change holds a manifest's lock for one read and rewrite, so only a hung instance holds it
/// this long.
inline constexpr std::chrono::milliseconds kManifestLockWaitLimit{10'000};
/// The lock of a manifest's changes across processes, "<file>.changes.lock" beside it; never deleted.
std::filesystem::path diagnosticManifestLockFile(const std::filesystem::path& file);

template <typename T>
[[nodiscard]] QCoro::Task<T> underManifestLock(std::filesystem::path file, std::function<QCoro::Task<T>()> action) {
    auto locking = FileLock::acquireInTurn(diagnosticManifestLockFile(file), kManifestLockWaitLimit);
    const FileLock lock = co_await std::move(locking);
    auto acting = action();
    co_return co_await std::move(acting);
}
} // namespace detail

/// Runs `action` once all work queued earlier for the same file in this process has ended,
/// successfully or not, and, under the file's lock, no other process changes it; returns its
/// result. Every change of a queue manifest goes through here, so changes to one manifest never
/// overlap, also between two instances of the program.
template <typename T>
[[nodiscard]] QCoro::Task<T> withDiagnosticManifest(const std::filesystem::path& file,
                                                    std::function<QCoro::Task<T>()> action) {
    std::function<QCoro::Task<T>()> locked = [file, action = std::move(action)] {
        return detail::underManifestLock<T>(file, action);
    };
    return detail::diagnosticManifestChain().run<T>(detail::diagnosticManifestKey(file), std::move(locked));
}

/// The in-process order alone, for a file whose `detail::diagnosticManifestKey` the caller keeps and
/// that only the holder of its record's lock writes (a record's capture).
template <typename T>
[[nodiscard]] QCoro::Task<T> withDiagnosticManifestKey(std::string key, std::function<QCoro::Task<T>()> action) {
    return detail::diagnosticManifestChain().run<T>(std::move(key), std::move(action));
}

/// Replaces `file` with `diagnosticJson(map)` atomically: a reader sees the old or the new
/// complete file, also after a crash.
[[nodiscard]] QCoro::Task<> writeDiagnosticJson(std::filesystem::path file, Json map);

/// The same for a text that is already `diagnosticJson` of a map.
[[nodiscard]] QCoro::Task<> writeDiagnosticText(std::filesystem::path file, std::string text);

/// Reads a JSON object from `file`: FileSystemError when it cannot be read, FormatError when it
/// is not a JSON object.
Json readDiagnosticJsonObject(const std::filesystem::path& file);

} // namespace kelvara
