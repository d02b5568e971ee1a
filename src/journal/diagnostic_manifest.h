#pragma once

#include "core/json.h"
#include "core/serial_chain.h"

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <functional>
#include <string>

namespace kelvara {

namespace detail {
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
