// Upload queue manifests as they are read back from disk, where anything may stand: the
// tolerant readers, the counters the queue raises and the operations alert built from them.

#include "cloud/diagnostic_manifest_values.h"
#include "cloud/diagnostic_ops_alert.h"
#include "core/error.h"
#include "core/json.h"
#include "fuzz_support.h"

#include <limits>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    Json manifest;
    try {
        manifest = parseJson(fuzz::text(data, size), "manifest");
    } catch (const Error&) {
        return 0;
    }
    if (!manifest.is_object()) {
        return 0;
    }
    (void)detail::manifestText(manifest, "test_id");
    (void)detail::hasState(manifest, "pending");
    (void)detail::listedFiles(manifest);
    (void)detail::isFlagSet(manifest, "local_payload_removed");
    for (const char* counter : {"attempts", "content_revision"}) {
        const std::int64_t before = detail::manifestCounter(manifest, counter);
        const bool hadRoom = detail::advanceManifestCounter(manifest, counter);
        const std::int64_t after = detail::manifestCounter(manifest, counter);
        fuzz::require(hadRoom ? after == before + 1
                              : (before == std::numeric_limits<std::int64_t>::max() && after == 1));
    }
    (void)diagnosticOpsAlertBody(diagnosticOpsAlertPayload(manifest, "upload_failed"));
    return 0;
}
