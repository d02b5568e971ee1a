#pragma once

#include "core/json.h"
#include "core/serial_chain.h"

#include <qcoro/qcorotask.h>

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
} // namespace detail

/// Runs `action` once all work queued earlier for the same file in this process has ended,
/// successfully or not, and returns its result. Every change of a queue manifest goes through
/// here, so changes to one manifest never overlap.
template <typename T>
[[nodiscard]] QCoro::Task<T> withDiagnosticManifest(const std::filesystem::path& file,
                                                    std::function<QCoro::Task<T>()> action) {
    return detail::diagnosticManifestChain().run<T>(detail::diagnosticManifestKey(file), std::move(action));
}

/// The same for a file whose `detail::diagnosticManifestKey` the caller keeps.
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
