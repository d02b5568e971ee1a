/*
 * Shared helpers for diagnostic manifests: a process-wide serial chain, path-derived keys and
 * lock-file names, saturating reads and increments of integer counters, and whole-file writes and
 * strict object reads of diagnostic JSON. writeDiagnosticJson turns the map into text with
 * diagnosticJson, then writes it as writeDiagnosticText does.
 */
#include "journal/diagnostic_manifest.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "journal/diagnostic_redaction.h"

#include <cmath>
#include <limits>

namespace kelvara {
namespace detail {

SerialChain& diagnosticManifestChain() {
    // Never destroyed, so work still queued while the process exits finds it.
    static auto* const chain = new SerialChain;
    return *chain;
}

// Absolute and lexically normalised, so "a/./b.json" and "a/b.json" give one key; symbolic links
// are not resolved.
std::string diagnosticManifestKey(const std::filesystem::path& file) {
    return std::filesystem::absolute(file).lexically_normal().string();
}

std::filesystem::path diagnosticManifestLockFile(const std::filesystem::path& file) {
    // The normalised path: a spelling through a folder that is gone still names the lock.
    return diagnosticManifestKey(file) + ".changes.lock";
}

// A missing, non-numeric or non-finite value reads as 0; anything else is clamped into int64, e.g.
// unsigned 2^64-1 gives INT64_MAX and 3.7 gives 3.
std::int64_t manifestCounter(const Json& manifest, std::string_view key) {
    const auto found = manifest.find(key);
    if (found == manifest.end() || !found->is_number()) {
        return 0;
    }
    constexpr auto kLargest = std::numeric_limits<std::int64_t>::max();
    constexpr auto kSmallest = std::numeric_limits<std::int64_t>::min();
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(kLargest) ? kLargest : static_cast<std::int64_t>(value);
    }
    if (found->is_number_integer()) {
        return found->get<std::int64_t>();
    }
    const double value = found->get<double>();
    if (!std::isfinite(value)) {
        return 0;
    }
    // 2^63 is the first double above the range; -2^63 is its smallest member.
    constexpr double kBeyondLargest = 9223372036854775808.0;
    if (value >= kBeyondLargest) {
        return kLargest;
    }
    // The cast truncates toward zero, so -2.9 gives -2; -1e19 clamps to INT64_MIN.
    return value <= static_cast<double>(kSmallest) ? kSmallest : static_cast<std::int64_t>(value);
}

// A missing key goes 0 to 1 and returns true; at INT64_MAX the counter restarts at 1 and returns
// false.
bool advanceManifestCounter(Json& manifest, std::string_view key) {
    const std::int64_t current = manifestCounter(manifest, key);
    const bool hasRoom = current < std::numeric_limits<std::int64_t>::max();
    manifest[std::string(key)] = hasRoom ? current + 1 : 1;
    return hasRoom;
}

} // namespace detail

[[nodiscard]] QCoro::Task<> writeDiagnosticJson(std::filesystem::path file, Json map) {
    auto writeDiagnosticTextTask = writeDiagnosticText(std::move(file), diagnosticJson(map));
    co_await std::move(writeDiagnosticTextTask);
}

[[nodiscard]] QCoro::Task<> writeDiagnosticText(std::filesystem::path file, std::string text) {
    // The write is synchronous and the task never suspends.
    writeFileAtomically(file, text);
    co_return;
}

Json readDiagnosticJsonObject(const std::filesystem::path& file) {
    // Errors are labelled with the file name only, not the full path.
    Json value = parseJson(readFile(file), file.filename().string());
    if (!value.is_object()) {
        throw FormatError("Expected a JSON object in " + file.filename().string() + ".");
    }
    return value;
}

} // namespace kelvara
