#include "journal/diagnostic_manifest.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "journal/diagnostic_redaction.h"

namespace kelvara {
namespace detail {

SerialChain& diagnosticManifestChain() {
    // Never destroyed, so work still queued while the process exits finds it.
    static auto* const chain = new SerialChain;
    return *chain;
}

std::string diagnosticManifestKey(const std::filesystem::path& file) {
    return std::filesystem::absolute(file).lexically_normal().string();
}

} // namespace detail

[[nodiscard]] QCoro::Task<> writeDiagnosticJson(std::filesystem::path file, Json map) {
    co_await writeDiagnosticText(std::move(file), diagnosticJson(map));
}

[[nodiscard]] QCoro::Task<> writeDiagnosticText(std::filesystem::path file, std::string text) {
    writeFileAtomically(file, text);
    co_return;
}

Json readDiagnosticJsonObject(const std::filesystem::path& file) {
    Json value = parseJson(readFile(file), file.filename().string());
    if (!value.is_object()) {
        throw FormatError("Expected a JSON object in " + file.filename().string() + ".");
    }
    return value;
}

} // namespace kelvara
